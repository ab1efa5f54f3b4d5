#pragma once

#include "model/file_type.h"
#include "model/json_read.h"

#include <optional>

// One offered item of a send request.
struct FileDto {
  QString id;
  QString fileName;
  qint64 size = 0;
  FileType fileType = FileType::other;
  // The whole text for text items; none otherwise.
  std::optional<QString> preview;

  bool operator==(const FileDto &) const = default;
  ordered_json toJson() const;
  static FileDto fromJson(const ordered_json &json);
};
