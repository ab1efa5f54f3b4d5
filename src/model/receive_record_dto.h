#pragma once

#include "model/file_type.h"
#include "model/id_map.h"
#include "model/info_dto.h"
#include "model/json_read.h"

#include <optional>

// One file or text message of a history record.
struct ReceiveFileDto {
  QString id;
  QString fileName;
  // Where it was written; for a text message the removed temporary file.
  std::optional<QString> path;
  FileStatus status = FileStatus::finished;
  qint64 size = 0;
  FileType fileType = FileType::other;
  // The text itself for text messages.
  std::optional<QString> preview;
  std::optional<QString> token;
  qint64 time = 0;
  // True until the history has played the arrival highlight; then none.
  std::optional<bool> playAnim;

  bool operator==(const ReceiveFileDto &) const = default;
  // All ten fields in order, none as null, enumerations by name.
  ordered_json toJson() const;
};

// One finished incoming transfer.
struct ReceiveRecordDto {
  QString id;
  InfoDto sender;
  // Keyed by each file's id, in the session's order.
  IdMap<ReceiveFileDto> files;
  qint64 startTime = 0;
  qint64 endTime = 0;

  bool operator==(const ReceiveRecordDto &) const = default;
  ordered_json toJson() const;
};
