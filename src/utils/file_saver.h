#pragma once

#include "net/body_stream.h"

#include <QCoroTask>
#include <QString>

#include <functional>

// Bytes that must be written between two progress reports of saveFile.
inline constexpr qint64 kSaveProgressStep = 102400;
// How many names _digestFilePath tries before it gives up.
inline constexpr int kMaxNameCandidates = 100000;

// The first free path folder + "/" + name, then name with count 2, 3, ...
// The file is created on the spot (exclusively), so two uploads choosing at
// the same time never get the same path. `name` is used as given; pass it
// through FilePathStringExt::safeFileName first. Throws std::runtime_error
// when the folder is missing or a file cannot be created in it.
QString _digestFilePath(const QString &folder, const QString &name);

// Writes the body to `path` (created or truncated) one chunk at a time.
// Calls onProgress(total) whenever the total has grown by kSaveProgressStep
// or more since the last report, and once more with the total at the end.
// On any failure the partial file is deleted and the same error rethrown;
// a full disk fails with DiskFullError.
// Returns the number of bytes written. `body` must outlive the task.
QCoro::Task<qint64> saveFile(QString path, BodyStream &body, std::function<void(qint64 written)> onProgress);
