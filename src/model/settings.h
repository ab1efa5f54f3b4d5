#pragma once

#include "model/receive_policy.h"

#include <QString>

#include <optional>

// Where received files go and who may send them.
struct Settings {
  // None: getDestinationDir decides.
  std::optional<QString> destination;
  // Only platforms with a photo gallery consult it.
  bool saveToGallery = true;
  // Stored in the preferences ("receivePolicy"); `tossly serve --accept`
  // overrides it for one run.
  ReceivePolicy receivePolicy = kDefaultReceivePolicy;

  bool operator==(const Settings &) const = default;
  QString toString() const;
};
