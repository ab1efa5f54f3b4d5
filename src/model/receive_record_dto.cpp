/*
 * Writes a history record as JSON, each file nested through its own toJson. Members appear in the
 * order they are assigned, since ordered_json keeps insertion order.
 */
#include "model/receive_record_dto.h"

ordered_json ReceiveFileDto::toJson() const {
  ordered_json json = ordered_json::object();
  json["id"] = toStd(id);
  json["fileName"] = toStd(fileName);
  json["path"] = jsonOrNull(path);
  json["status"] = toStd(fileStatusName(status));
  json["size"] = size;
  json["fileType"] = toStd(fileTypeName(fileType));
  json["preview"] = jsonOrNull(preview);
  json["token"] = jsonOrNull(token);
  json["time"] = time;
  json["playAnim"] = jsonOrNull(playAnim);
  return json;
}

ordered_json ReceiveRecordDto::toJson() const {
  ordered_json items = ordered_json::object();
  // Keyed by the map's key, not by file.id; a repeated key would keep its first place but take the
  // last value.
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
