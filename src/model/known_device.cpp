/*
 * Converts the list of known devices to and from its stored JSON text, and formats fingerprints
 * for display. Reading is all or nothing: a malformed entry throws out of knownDevicesFromJson, so
 * no partial list is returned. The version is checked before the devices are looked at.
 */
#include "model/known_device.h"

namespace {

constexpr int kVersion = 1;
constexpr qsizetype kFingerprintBytes = 32;
constexpr const char *kRecord = "KnownDevice";

} // namespace

ordered_json KnownDevice::toJson() const {
  // ISODate writes whole seconds, so the milliseconds of `added` do not survive a round trip.
  return ordered_json{{"token", toStd(token)},
                      {"fingerprint", fingerprint.toHex().toStdString()},
                      {"name", toStd(name)},
                      {"added", toStd(added.toUTC().toString(Qt::ISODate))}};
}

KnownDevice KnownDevice::fromJson(const ordered_json &json) {
  json_read::requireObject(json, kRecord);
  KnownDevice device;
  device.token = json_read::string(json, kRecord, "token");
  if (device.token.isEmpty())
    throw JsonFormatError("KnownDevice: an empty token");
  const QByteArray hex = json_read::string(json, kRecord, "fingerprint").toLatin1();
  device.fingerprint = QByteArray::fromHex(hex);
  // fromHex skips characters that are not hex, so the size alone proves little: 64 digits with a
  // stray "-" still decode to 32 bytes. Encoding again and comparing catches this, while toLower
  // lets upper-case digits through.
  if (device.fingerprint.size() != kFingerprintBytes || device.fingerprint.toHex() != hex.toLower())
    throw JsonFormatError("KnownDevice: the fingerprint is not 32 bytes of hex");
  device.name = json_read::string(json, kRecord, "name");
  device.added = QDateTime::fromString(json_read::string(json, kRecord, "added"), Qt::ISODate);
  if (!device.added.isValid())
    throw JsonFormatError("KnownDevice: the date added is not a date");
  // A stored time may carry another offset: 12:00 at +02:00 becomes 10:00 UTC.
  device.added = device.added.toUTC();
  return device;
}

QList<KnownDevice> knownDevicesFromJson(const QByteArray &text) {
  const ordered_json json = json_read::parse(text);
  json_read::requireObject(json, "KnownDevices");
  if (json_read::integer(json, "KnownDevices", "version") != kVersion)
    throw JsonFormatError("KnownDevices: an unknown version");
  const ordered_json &list = json_read::field(json, "KnownDevices", "devices");
  if (!list.is_array())
    throw JsonFormatError("KnownDevices: devices is not a list");
  QList<KnownDevice> devices;
  for (const ordered_json &entry : list) {
    KnownDevice device = KnownDevice::fromJson(entry);
    // One entry per token; a later one wins, as an add would.
    devices.removeIf([&](const KnownDevice &known) { return known.token == device.token; });
    // Appended after the removal, so a repeated token takes the later place: A, B, A gives B, A.
    devices.append(std::move(device));
  }
  return devices;
}

QByteArray knownDevicesToJson(const QList<KnownDevice> &devices) {
  ordered_json list = ordered_json::array();
  for (const KnownDevice &device : devices)
    list.push_back(device.toJson());
  const ordered_json json{{"version", kVersion}, {"devices", std::move(list)}};
  return QByteArray::fromStdString(json.dump(2)) + '\n';
}

// A 32-byte fingerprint has 64 digits, so 16 groups; with `groups` 2 only the first 8 digits are
// shown. Zero or a negative number shows everything, and a length not divisible by four leaves a
// shorter last group.
QString fingerprintGroups(const QByteArray &fingerprint, int groups) {
  const QString hex = QString::fromLatin1(fingerprint.toHex().toUpper());
  QStringList parts;
  for (qsizetype at = 0; at < hex.size(); at += 4) {
    if (groups > 0 && parts.size() == groups)
      break;
    parts.append(hex.mid(at, 4));
  }
  return parts.join(QLatin1Char(' '));
}
