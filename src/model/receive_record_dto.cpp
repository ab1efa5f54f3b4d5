#include "model/receive_record_dto.h"

namespace {
template <typename T> ordered_json orNull(const std::optional<T> &value) {
  if (!value)
    return nullptr;
  if constexpr (std::is_same_v<T, QString>)
    return toStd(*value);
  else
    return *value;
}
} // namespace

ordered_json ReceiveFileDto::toJson() const {
  ordered_json json = ordered_json::object();
  json["id"] = toStd(id);
  json["fileName"] = toStd(fileName);
  json["path"] = orNull(path);
  json["status"] = toStd(fileStatusName(status));
  json["size"] = size;
  json["fileType"] = toStd(fileTypeName(fileType));
  json["preview"] = orNull(preview);
  json["token"] = orNull(token);
  json["time"] = time;
  json["playAnim"] = orNull(playAnim);
  return json;
}

ordered_json ReceiveRecordDto::toJson() const {
  ordered_json items = ordered_json::object();
  for (const auto &[key, file] : files)
    items[toStd(key)] = file.toJson();
  ordered_json json = ordered_json::object();
  json["id"] = toStd(id);
  json["sender"] = sender.toJson();
  json["files"] = std::move(items);
  json["startTime"] = startTime;
  json["endTime"] = endTime;
  return json;
}
