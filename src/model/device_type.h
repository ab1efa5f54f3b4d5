#pragma once

#include <QString>

#include <array>

// The order is the stored number in the record store.
enum class DeviceType { android, iOS, macOS, windows, unknown };

inline constexpr std::array kDeviceTypes{DeviceType::android, DeviceType::iOS, DeviceType::macOS,
                                         DeviceType::windows, DeviceType::unknown};

// The exact, case-sensitive name used on the wire: "android", "iOS", ...
QString deviceTypeName(DeviceType type);
// "DeviceType." + name, the form in text forms of records.
QString deviceTypeDisplay(DeviceType type);
// Fails (JsonFormatError) for anything but one of the five names exactly.
DeviceType getDeviceTypeFromString(const QString &name);
