/*
 * Turns the manifest's JSON text into an UpdateInfo, looking up each known key by name, so other
 * keys have no effect.
 */
#include "model/update_info.h"

#include "model/json_read.h"

namespace {

constexpr auto kRecord = "UpdateInfo";

std::optional<bool> optionalBool(const ordered_json &object, const char *key) {
  const auto it = object.find(key);
  // The end check comes first because an end iterator must not be dereferenced.
  if (it == object.end() || it->is_null())
    return std::nullopt;
  // Nothing is converted: 1 or "true" throws instead of counting as true.
  if (!it->is_boolean())
    throw JsonFormatError(std::string(kRecord) + "." + key + " must be a boolean or null");
  return it->get<bool>();
}

} // namespace

UpdateInfo UpdateInfo::fromJson(const QByteArray &text) {
  const ordered_json json = json_read::parse(text);
  json_read::requireObject(json, kRecord);
  UpdateInfo info;
  info.version = json_read::optionalString(json, kRecord, "version");
  info.changelog = json_read::optionalString(json, kRecord, "changelog");
  info.downloadUrl = json_read::optionalString(json, kRecord, "downloadUrl");
  info.isForce = optionalBool(json, "isForce");
  return info;
}
