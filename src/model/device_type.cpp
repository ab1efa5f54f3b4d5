/*
 * Maps device types to their names and back, with deviceTypeName as the single table for both
 * directions.
 */
#include "model/device_type.h"

#include "model/json_read.h"

QString deviceTypeName(DeviceType type) {
  switch (type) {
  case DeviceType::android:
    return QStringLiteral("android");
  case DeviceType::iOS:
    return QStringLiteral("iOS");
  case DeviceType::macOS:
    return QStringLiteral("macOS");
  case DeviceType::windows:
    return QStringLiteral("windows");
  case DeviceType::unknown:
    break;
  }
  // Also reached by a number outside the enum.
  return QStringLiteral("unknown");
}

QString deviceTypeDisplay(DeviceType type) { return QStringLiteral("DeviceType.") + deviceTypeName(type); }

DeviceType getDeviceTypeFromString(const QString &name) {
  // Searches kDeviceTypes, so a new type missing from that list can be written but not read back.
  for (DeviceType type : kDeviceTypes) {
    if (deviceTypeName(type) == name)
      return type;
  }
  throw JsonFormatError("unknown device type \"" + name.toStdString() + "\"");
}
