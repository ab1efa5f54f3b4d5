/*
 * Converts a send request and its file entries to and from JSON. SendRequestDto nests InfoDto and
 * FileDto, and an error thrown while reading either one ends the whole read.
 */
#include "model/file_dto.h"

#include "model/send_request_dto.h"

ordered_json FileDto::toJson() const {
  ordered_json json = ordered_json::object();
  json["id"] = toStd(id);
  json["fileName"] = toStd(fileName);
  json["size"] = size;
  json["fileType"] = toStd(fileTypeName(fileType));
  json["preview"] = jsonOrNull(preview);
  return json;
}

FileDto FileDto::fromJson(const ordered_json &json) {
  constexpr auto kRecord = "FileDto";
  FileDto dto;
  dto.id = json_read::string(json, kRecord, "id");
  dto.fileName = json_read::string(json, kRecord, "fileName");
  dto.size = json_read::integer(json, kRecord, "size");
  dto.fileType = fileTypeFromName(json_read::string(json, kRecord, "fileType"));
  dto.preview = json_read::optionalString(json, kRecord, "preview");
  return dto;
}

ordered_json SendRequestDto::toJson() const {
  ordered_json items = ordered_json::object();
  // The list becomes an object keyed by the first of each pair. If a key occurs twice, the later
  // file replaces the earlier one.
  for (const auto &[key, file] : files)
    items[toStd(key)] = file.toJson();
  ordered_json json = ordered_json::object();
  json["info"] = info.toJson();
  json["files"] = std::move(items);
  json["requestId"] = toStd(requestId);
  return json;
}

SendRequestDto SendRequestDto::fromJson(const ordered_json &json) {
  constexpr auto kRecord = "SendRequestDto";
  SendRequestDto dto;
  dto.info = InfoDto::fromJson(json_read::field(json, kRecord, "info"));
  const ordered_json &items = json_read::field(json, kRecord, "files");
  // items() would also walk an array, handing out its indexes as keys, so the kind is checked
  // first.
  json_read::requireObject(items, "SendRequestDto.files");
  for (const auto &[key, value] : items.items())
    dto.files.append({fromStd(key), FileDto::fromJson(value)});
  dto.requestId = json_read::string(json, kRecord, "requestId");
  return dto;
}
