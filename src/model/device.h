#pragma once

#include "model/device_type.h"
#include "model/json_read.h"
#include "model/patch.h"

#include <QString>
#include <QStringList>

#include <optional>

// One running instance: the local one or a peer.
struct Device {
  QStringList ip;
  int port = 12100;
  QString name;
  DeviceType deviceType = DeviceType::windows;
  QString token;
  // Moment of the latest sign of life, ms since the epoch; none for the local device.
  std::optional<qint64> aliveDuration;
  // Seconds a sign of life stays valid; none for the local device.
  std::optional<qint64> cacheControl;
  // The confirmed address; none until confirmed.
  std::optional<QString> realIp;

  bool operator==(const Device &) const = default;

  struct Changes {
    Patch<QStringList> ip;
    Patch<int> port;
    Patch<QString> name;
    Patch<DeviceType> deviceType;
    Patch<QString> token;
    Patch<qint64> aliveDuration;
    Patch<qint64> cacheControl;
    Patch<QString> realIp;
  };
  Device copyWith(const Changes &changes) const;

  QString toString() const;
  ordered_json toJson() const;
  static Device fromJson(const ordered_json &json);
};

size_t qHash(const Device &device, size_t seed = 0);
