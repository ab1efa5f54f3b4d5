#pragma once

#include <QString>

#include <array>

// Kind of an offered item: sent by name, stored by index.
enum class FileType {
  other,
  image,
  video,
  pdf,
  text,
  music,
  zip,
  word,
  excel,
  ppt,
  pages,
  numbers,
  keynote,
  dmg,
  exe,
  apk,
  textPreview, // a text item; the whole text travels in `preview`
  textLink,    // a text item holding a link; the text travels in `preview`
};
inline constexpr int kFileTypeCount = 18;

// State of one item.
enum class FileStatus { queue, skipped, sending, failed, finished };
inline constexpr int kFileStatusCount = 5;

// State of a whole session (never stored or sent).
enum class SessionStatus { waiting, declined, sending, finished, finishedWithErrors, canceledBySender, canceledByReceiver };

QString fileTypeName(FileType type);
// Exact, case-sensitive; JsonFormatError for any other text.
FileType fileTypeFromName(const QString &name);
// The icon asset of the type: "file_icon_" + name + ".svg".
QString fileTypeIcon(FileType type);
// Text items carry their content in `preview` and are no files on disk.
bool isTextItem(FileType type);

QString fileStatusName(FileStatus status);
FileStatus fileStatusFromName(const QString &name);
QString sessionStatusName(SessionStatus status);
