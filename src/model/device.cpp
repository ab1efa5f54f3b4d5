/*
 * Converts Device and InfoDto to and from JSON, to readable text and to hash values, and makes a
 * Device out of an InfoDto. The fields are listed by hand in each function, while the comparison
 * in Device is generated. A new field therefore has to be added to copyWith, toString, toJson,
 * fromJson and qHash, or it is silently lost there. Reading throws JsonFormatError for a port out
 * of range or an unknown device type.
 */
#include "model/device.h"

#include "model/info_dto.h"

#include <QHashFunctions>

namespace {
// For toString only: an absent value and the text "null" look the same in the result.
QString orNull(const std::optional<qint64> &value) {
  return value ? QString::number(*value) : QStringLiteral("null");
}
QString orNull(const std::optional<QString> &value) { return value ? *value : QStringLiteral("null"); }

} // namespace

Device Device::copyWith(const Changes &changes) const {
  // Starts from a default Device, so a field left out below would fall back to its default instead
  // of keeping the current value.
  Device copy;
  copy.ip = changes.ip.apply(ip);
  copy.port = changes.port.apply(port);
  copy.name = changes.name.apply(name);
  copy.deviceType = changes.deviceType.apply(deviceType);
  copy.token = changes.token.apply(token);
  copy.aliveDuration = changes.aliveDuration.apply(aliveDuration);
  copy.cacheControl = changes.cacheControl.apply(cacheControl);
  copy.realIp = changes.realIp.apply(realIp);
  return copy;
}

QString Device::toString() const {
  return QStringLiteral("Device(ip: [") + ip.join(QStringLiteral(", ")) + QStringLiteral("], port: ") +
         QString::number(port) + QStringLiteral(", name: ") + name + QStringLiteral(", deviceType: ") +
         deviceTypeDisplay(deviceType) + QStringLiteral(", token: ") + token +
         QStringLiteral(", aliveDuration: ") + orNull(aliveDuration) + QStringLiteral(", cacheControl: ") +
         orNull(cacheControl) + QStringLiteral(", realIp: ") + orNull(realIp) + QLatin1Char(')');
}

ordered_json Device::toJson() const {
  ordered_json ips = ordered_json::array();
  for (const QString &address : ip)
    ips.push_back(toStd(address));
  // ordered_json writes members in the order they are added, so the order of these lines is the
  // order in the output.
  ordered_json json = ordered_json::object();
  json["ip"] = std::move(ips);
  json["port"] = port;
  json["name"] = toStd(name);
  json["deviceType"] = toStd(deviceTypeName(deviceType));
  json["token"] = toStd(token);
  json["aliveDuration"] = jsonOrNull(aliveDuration);
  json["cacheControl"] = jsonOrNull(cacheControl);
  json["realIp"] = jsonOrNull(realIp);
  return json;
}

Device Device::fromJson(const ordered_json &json) {
  constexpr auto kRecord = "Device";
  Device device;
  device.ip = json_read::stringList(json, kRecord, "ip");
  const qint64 port = json_read::integer(json, kRecord, "port");
  // Tested while still 64 bits wide: narrowed first, 4294967297 would typically turn into port 1
  // and pass. Port 0 is accepted.
  if (port < 0 || port > 65535)
    throw JsonFormatError("Device: \"port\" is out of range");
  device.port = static_cast<int>(port);
  device.name = json_read::string(json, kRecord, "name");
  device.deviceType = getDeviceTypeFromString(json_read::string(json, kRecord, "deviceType"));
  device.token = json_read::string(json, kRecord, "token");
  device.aliveDuration = json_read::optionalInteger(json, kRecord, "aliveDuration");
  device.cacheControl = json_read::optionalInteger(json, kRecord, "cacheControl");
  device.realIp = json_read::optionalString(json, kRecord, "realIp");
  return device;
}

size_t qHash(const Device &device, size_t seed) {
  // Absent values hash like -1 or an empty string. Such devices may share a hash but still compare
  // as different; what must hold is that equal devices hash alike.
  return qHashMulti(seed, device.ip, device.port, device.name, static_cast<int>(device.deviceType), device.token,
                    device.aliveDuration.value_or(-1), device.cacheControl.value_or(-1),
                    device.realIp.value_or(QString()));
}

QString InfoDto::toString() const {
  return QStringLiteral("InfoDto(name: ") + name + QStringLiteral(", token: ") + token +
         QStringLiteral(", deviceType: ") + deviceTypeDisplay(deviceType) + QLatin1Char(')');
}

ordered_json InfoDto::toJson() const {
  ordered_json json = ordered_json::object();
  json["name"] = toStd(name);
  json["token"] = toStd(token);
  json["deviceType"] = toStd(deviceTypeName(deviceType));
  return json;
}

InfoDto InfoDto::fromJson(const ordered_json &json) {
  constexpr auto kRecord = "InfoDto";
  InfoDto info;
  info.name = json_read::string(json, kRecord, "name");
  info.token = json_read::string(json, kRecord, "token");
  info.deviceType = getDeviceTypeFromString(json_read::string(json, kRecord, "deviceType"));
  return info;
}

Device InfoDto::toDevice(const QString &address, int port) const {
  // aliveDuration, cacheControl and realIp stay unset, as an InfoDto carries none of them.
  Device device;
  device.ip = QStringList{address};
  device.port = port;
  device.name = name;
  device.deviceType = deviceType;
  device.token = token;
  return device;
}

bool acceptsRelativePaths(const ordered_json &infoAnswer) {
  if (!infoAnswer.is_object())
    return false;
  const auto member = infoAnswer.find(kRelativePathsMember);
  // Only a JSON true counts. A missing member, 1 or "true" gives false, and testing the type first
  // keeps get<bool> from throwing on them.
  return member != infoAnswer.end() && member->is_boolean() && member->get<bool>();
}

size_t qHash(const InfoDto &info, size_t seed) {
  return qHashMulti(seed, info.name, info.token, static_cast<int>(info.deviceType));
}
