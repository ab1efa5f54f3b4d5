#pragma once

#include "model/file_dto.h"
#include "model/id_map.h"
#include "model/info_dto.h"

// The body of a send request: who sends, what, under which session id.
struct SendRequestDto {
  InfoDto info;
  // Keyed by the member names of "files" (the sender uses each item's id);
  // receivers key items by FileDto::id.
  IdMap<FileDto> files;
  QString requestId;

  bool operator==(const SendRequestDto &) const = default;
  ordered_json toJson() const;
  static SendRequestDto fromJson(const ordered_json &json);
};
