#pragma once

#include "model/device.h"
#include "model/file_dto.h"
#include "model/id_map.h"

#include <optional>

// One item of the receive session.
struct ReceivingFile {
  FileDto file;
  FileStatus status = FileStatus::queue;
  // The one-time upload token; none when skipped and from the start of its upload on.
  std::optional<QString> token;
  // The accepted name (the offered fileName).
  std::optional<QString> desiredName;
  // Where it was saved; none until saved and after a failure.
  std::optional<QString> path;
  bool savedToGallery = false;
  // Last change of this item, ms since the epoch.
  qint64 time = 0;

  bool operator==(const ReceivingFile &) const = default;
};

// One receive session.
struct ReceiveState {
  QString id;
  SessionStatus status = SessionStatus::waiting;
  Device sender;
  IdMap<ReceivingFile> files;
  std::optional<qint64> startTime;
  std::optional<qint64> endTime;
  QString destinationDirectory;

  bool operator==(const ReceiveState &) const = default;
};
