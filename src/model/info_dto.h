#pragma once

#include "model/device_type.h"
#include "model/json_read.h"

#include <QString>

struct Device;

// The member of the info answer by which an instance says that a "fileName"
// it is offered may be a relative path ("Photos/2024/a.jpg"), whose folders
// it recreates. Peers that do not know it ignore it; one whose answer lacks
// it gets every file under its own name.
inline constexpr char kRelativePathsMember[] = "relativePaths";
// Whether an info answer says so.
bool acceptsRelativePaths(const ordered_json &infoAnswer);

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
