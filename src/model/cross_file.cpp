/*
 * Makes CrossFile items from files, pictures and texts. An item made from a file carries only its
 * path, while pictures and texts carry their bytes and no path. The converters differ mainly in
 * where the name, size and type come from.
 */
#include "model/cross_file.h"

#include "utils/file_path_ext.h"

#include <QDateTime>
#include <QFileInfo>
#include <QUuid>

namespace CrossFileConverters {

std::optional<CrossFile> convertFile(const QString &path) {
  const QFileInfo info(path);
  if (!info.isFile())
    return std::nullopt;
  return CrossFile{FilePathStringExt::fileName(path), FilePathStringExt::guessFileType(path), info.size(), path,
                   std::nullopt};
}

CrossFile convertXFile(const QString &name, const QString &path, qint64 length) {
  // A path without a backslash is used whole.
  const QString lastSegment = path.section(QLatin1Char('\\'), -1);
  return CrossFile{name, FilePathStringExt::guessFileType(lastSegment), length, path, std::nullopt};
}

CrossFile convertPlatformFile(const QString &name, qint64 size, const QString &path) {
  return CrossFile{name, FilePathStringExt::guessFileType(name), size, path, std::nullopt};
}

CrossFile convertImageFile(const QByteArray &bytes) {
  return convertImageFile(bytes, QDateTime::currentMSecsSinceEpoch());
}

CrossFile convertImageFile(const QByteArray &bytes, qint64 nowMs) {
  return CrossFile{QString::number(nowMs) + QStringLiteral(".png"), FileType::image, bytes.size(), std::nullopt, bytes};
}

CrossFile convertText(const QString &text) {
  const QByteArray bytes = text.toUtf8();
  // The size is that of the UTF-8 bytes, not of the characters: "é" counts as 2.
  return CrossFile{QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".txt"),
                   isUrl(text) ? FileType::textLink : FileType::textPreview, bytes.size(), std::nullopt, bytes};
}

} // namespace CrossFileConverters

const QRegularExpression &linkRegExp() {
  // At least two characters must follow "://", and the last may not be one of ? ! : , . ; so a
  // full stop ending a sentence stays out of the match. The pattern is not anchored, so a link
  // inside a longer text is found too.
  static const QRegularExpression pattern(
      QStringLiteral("(https?|ftp|file)://[-A-Za-z0-9+&@#/%?=~_|!:,.;]+[-A-Za-z0-9+&@#/%=~_|]"),
      QRegularExpression::CaseInsensitiveOption);
  return pattern;
}

bool isUrl(const QString &text) { return linkRegExp().match(text).hasMatch(); }
