#pragma once

#include "model/device_type.h"
#include "model/json_read.h"

#include <QString>

struct Device;

// The short self-description of an instance: the info route's answer, the
// sender of a send request and of a history record.
struct InfoDto {
  QString name;
  QString token;
  DeviceType deviceType = DeviceType::unknown;

  bool operator==(const InfoDto &) const = default;

  QString toString() const;
  ordered_json toJson() const;
  static InfoDto fromJson(const ordered_json &json);

  // The sender of a request, reached at `address` and `port`.
  Device toDevice(const QString &address, int port) const;
};

size_t qHash(const InfoDto &info, size_t seed = 0);
