/*
 * Names the known platforms and declares checks against the running one.
 */
#pragma once

#include <initializer_list>

enum class PlatformKind { android, iOS, macOS, windows, linux };

PlatformKind currentPlatform();
bool checkPlatform(std::initializer_list<PlatformKind> kinds);
bool checkPlatformIsDesktop();
bool checkPlatformWithGallery();
