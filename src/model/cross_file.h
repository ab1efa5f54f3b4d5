#pragma once

#include "model/file_type.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QString>

#include <optional>

// One item to send, whatever it came from: a file, a picture, a text.
struct CrossFile {
  // The file name offered to the receiver.
  QString name;
  FileType fileType = FileType::other;
  // Length in bytes.
  qint64 size = 0;
  // The local file holding the content.
  std::optional<QString> path;
  // The content itself, for items without a file.
  std::optional<QByteArray> bytes;

  bool operator==(const CrossFile &) const = default;
};

// Makes items from each source the user can send from.
namespace CrossFileConverters {

// A file by its path; none when no regular file exists there.
std::optional<CrossFile> convertFile(const QString &path);
// A dropped file: its type comes from the last "\"-separated part of its path.
CrossFile convertXFile(const QString &name, const QString &path, qint64 length);
// A picked file: its type comes from its name.
CrossFile convertPlatformFile(const QString &name, qint64 size, const QString &path);
// Picture bytes, named after the moment (ms since the epoch) with ".png".
CrossFile convertImageFile(const QByteArray &bytes);
CrossFile convertImageFile(const QByteArray &bytes, qint64 nowMs);
// A text, sent as its UTF-8 bytes under a fresh UUID + ".txt"; textLink when
// it holds a link, else textPreview.
CrossFile convertText(const QString &text);

} // namespace CrossFileConverters

// The link pattern, matched without regard to letter case.
const QRegularExpression &linkRegExp();
// Whether the link pattern matches anywhere in the text.
bool isUrl(const QString &text);
