#pragma once

#include <QString>

// The publisher's addresses the program may open or ask: chosen when it is
// built, each overridable at start by an environment variable of the same
// name. An empty address means the program has none of that kind: its menu
// entry is hidden, and without a manifest address there is no update check.
struct AppAddresses {
  QString updateBase;   // TOSSLY_UPDATE_URL: the manifest's base address
  QString downloadPage; // TOSSLY_DOWNLOAD_URL
  QString community;    // TOSSLY_COMMUNITY_URL
  QString social;       // TOSSLY_SOCIAL_URL
  QString feedback;     // TOSSLY_FEEDBACK_URL

  // The values the build was configured with.
  static AppAddresses built();
  // The build's values, each replaced by its environment variable where that
  // is set (also when set to ""; that removes the address).
  static AppAddresses fromEnvironment();

  bool operator==(const AppAddresses &) const = default;
};
