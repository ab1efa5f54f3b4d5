/*
 * Supplies the program's addresses, either as built or with environment variables laid over them.
 */
#include "config/app_addresses.h"

#include "app_addresses_values.h"

#include <QtGlobal>

namespace {

QString overridden(const char *name, const char *built) {
  // Being set decides, not having content: a variable holding only blanks is trimmed to "" and
  // still replaces the built value.
  if (qEnvironmentVariableIsSet(name))
    return qEnvironmentVariable(name).trimmed();
  return QString::fromUtf8(built);
}

} // namespace

AppAddresses AppAddresses::built() {
  return {QString::fromUtf8(TOSSLY_BUILT_UPDATE_URL), QString::fromUtf8(TOSSLY_BUILT_DOWNLOAD_URL),
          QString::fromUtf8(TOSSLY_BUILT_COMMUNITY_URL), QString::fromUtf8(TOSSLY_BUILT_SOCIAL_URL),
          QString::fromUtf8(TOSSLY_BUILT_FEEDBACK_URL)};
}

AppAddresses AppAddresses::fromEnvironment() {
  // Filled by position, so the order must match the members of AppAddresses.
  return {overridden("TOSSLY_UPDATE_URL", TOSSLY_BUILT_UPDATE_URL),
          overridden("TOSSLY_DOWNLOAD_URL", TOSSLY_BUILT_DOWNLOAD_URL),
          overridden("TOSSLY_COMMUNITY_URL", TOSSLY_BUILT_COMMUNITY_URL),
          overridden("TOSSLY_SOCIAL_URL", TOSSLY_BUILT_SOCIAL_URL),
          overridden("TOSSLY_FEEDBACK_URL", TOSSLY_BUILT_FEEDBACK_URL)};
}
