/*
 * Fixes the platform at compile time through Qt's macros and answers the group checks by looking
 * it up in a list.
 */
#include "utils/platform_check.h"

#include <QtGlobal>

#include <algorithm>

PlatformKind currentPlatform() {
#if defined(Q_OS_WIN)
  return PlatformKind::windows;
#elif defined(Q_OS_MACOS)
  return PlatformKind::macOS;
#elif defined(Q_OS_ANDROID)
  return PlatformKind::android;
#elif defined(Q_OS_IOS)
  return PlatformKind::iOS;
#else
  // Any other system lands here and counts as desktop.
  return PlatformKind::linux;
#endif
}

// An empty list gives false.
bool checkPlatform(std::initializer_list<PlatformKind> kinds) {
  return std::find(kinds.begin(), kinds.end(), currentPlatform()) != kinds.end();
}

bool checkPlatformIsDesktop() {
  return checkPlatform({PlatformKind::linux, PlatformKind::windows, PlatformKind::macOS});
}

bool checkPlatformWithGallery() { return checkPlatform({PlatformKind::android, PlatformKind::iOS}); }
