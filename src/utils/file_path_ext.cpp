#include "utils/file_path_ext.h"

#include <QHash>
#include <QRegularExpression>

namespace {

// What an offered name becomes when nothing usable is left of it.
const QString kFallbackName = QStringLiteral("file");
constexpr char16_t kLastC0Control = 0x1F;
constexpr char16_t kDeleteControl = 0x7F;
// File systems refuse names past 255 bytes (UTF-16 units on Windows); room is
// kept for the "-N" a taken name gets.
constexpr qsizetype kMaxNameBytes = 200;
// Longer tails are not an extension worth keeping whole.
constexpr qsizetype kMaxKeptExtension = 16;
#ifdef Q_OS_WIN
constexpr bool kWindowsRules = true;
#else
constexpr bool kWindowsRules = false;
#endif

bool isControl(QChar c) { return c.unicode() <= kLastC0Control || c.unicode() == kDeleteControl; }

// Windows refuses these in names (or reads them as stream or wildcard syntax).
bool isWindowsForbidden(QChar c) {
  static const QString forbidden = QStringLiteral("<>:\"|?*");
  return forbidden.contains(c);
}

// Windows opens a device instead of a file for these stems, whatever
// extension follows and however they are cased.
bool isWindowsDeviceName(const QString &name) {
  static const QRegularExpression device(QStringLiteral("^(?:CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9]) *$"),
                                         QRegularExpression::CaseInsensitiveOption);
  const qsizetype dot = name.indexOf(QLatin1Char('.'));
  return device.match(dot < 0 ? name : name.left(dot)).hasMatch();
}

qsizetype utf8Length(QStringView text) {
  qsizetype bytes = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      bytes += 4;
      ++i;
    } else {
      bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    }
  }
  return bytes;
}

// The longest start of `text` that fits in `budget` UTF-8 bytes, never
// splitting a surrogate pair.
QString fittingStart(const QString &text, qsizetype budget) {
  qsizetype end = 0;
  qsizetype bytes = 0;
  while (end < text.size()) {
    const bool pair = text[end].isHighSurrogate() && end + 1 < text.size() && text[end + 1].isLowSurrogate();
    const qsizetype step = pair ? 2 : 1;
    const qsizetype size = utf8Length(QStringView(text).mid(end, step));
    if (bytes + size > budget)
      break;
    bytes += size;
    end += step;
  }
  return text.left(end);
}

// A name the file system would refuse as too long loses the end of its stem;
// a short extension stays, so the file still opens with the right program.
QString shortened(const QString &name) {
  if (utf8Length(name) <= kMaxNameBytes)
    return name;
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  const bool keepExtension = dot > 0 && name.size() - dot - 1 <= kMaxKeptExtension;
  if (!keepExtension)
    return fittingStart(name, kMaxNameBytes);
  const QString extension = name.mid(dot);
  return fittingStart(name.left(dot), kMaxNameBytes - utf8Length(extension)) + extension;
}

} // namespace

namespace FilePathStringExt {

QString extension(const QString &text) {
  const qsizetype dot = text.lastIndexOf(QLatin1Char('.'));
  if (dot < 0)
    return QString();
  return text.mid(dot + 1).toLower();
}

QString fileName(const QString &text) {
  QString path = text;
  path.replace(QLatin1Char('\\'), QLatin1Char('/'));
  return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString withExtension(const QString &text, const QString &extension) {
  return extension.isEmpty() ? text : text + QLatin1Char('.') + extension;
}

QString withCount(const QString &name, int n) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  QString base = dot < 0 ? name : name.left(dot);
  const QString ext = dot < 0 ? QString() : name.mid(dot + 1).toLower();
  static const QRegularExpression counted(QStringLiteral("^(.*)(?:-(\\d+))$"));
  if (const auto match = counted.match(base); match.hasMatch())
    base = match.captured(1);
  return withExtension(base + QLatin1Char('-') + QString::number(n), ext);
}

QString safeFileName(const QString &offered) { return safeFileName(offered, kWindowsRules); }

QString safeFileName(const QString &offered, bool windowsRules) {
  QString name = fileName(offered);
  name.removeIf(isControl);
  if (windowsRules) {
    for (QChar &c : name) {
      if (isWindowsForbidden(c))
        c = QLatin1Char('_');
    }
    // Windows drops trailing dots and spaces itself, so "a." would land on "a".
    while (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
      name.chop(1);
    if (isWindowsDeviceName(name))
      name.prepend(QLatin1Char('_'));
  }
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
    return kFallbackName;
  return shortened(name);
}

bool isRelativePath(const QString &offered) {
  return offered.contains(QLatin1Char('/')) || offered.contains(QLatin1Char('\\'));
}

QStringList safeRelativePath(const QString &offered) { return safeRelativePath(offered, kWindowsRules); }

QStringList safeRelativePath(const QString &offered, bool windowsRules) {
  QString path = offered;
  path.replace(QLatin1Char('\\'), QLatin1Char('/'));
  QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  // "C:/x" and "C:x" both name a place on a drive, not below the folder.
  static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
  if (!parts.isEmpty() && isRelativePath(offered)) {
    parts.first().remove(drive);
    if (parts.first().isEmpty())
      parts.removeFirst();
  }
  QStringList safe;
  safe.reserve(parts.size());
  for (const QString &part : std::as_const(parts)) {
    if (part == QLatin1String(".") || part == QLatin1String(".."))
      continue;
    safe.append(safeFileName(part, windowsRules));
  }
  if (safe.isEmpty())
    safe.append(kFallbackName);
  return safe;
}

FileType guessFileType(const QString &text) {
  static const QHash<QString, FileType> kinds{
      {QStringLiteral("jpg"), FileType::image},     {QStringLiteral("jpeg"), FileType::image},
      {QStringLiteral("heic"), FileType::image},    {QStringLiteral("png"), FileType::image},
      {QStringLiteral("gif"), FileType::image},     {QStringLiteral("bmp"), FileType::image},
      {QStringLiteral("mp4"), FileType::video},     {QStringLiteral("mov"), FileType::video},
      {QStringLiteral("wmv"), FileType::video},     {QStringLiteral("avi"), FileType::video},
      {QStringLiteral("mkv"), FileType::video},     {QStringLiteral("pdf"), FileType::pdf},
      {QStringLiteral("txt"), FileType::text},      {QStringLiteral("rtf"), FileType::text},
      {QStringLiteral("mp3"), FileType::music},     {QStringLiteral("wma"), FileType::music},
      {QStringLiteral("wav"), FileType::music},     {QStringLiteral("m4a"), FileType::music},
      {QStringLiteral("zip"), FileType::zip},       {QStringLiteral("rar"), FileType::zip},
      {QStringLiteral("7z"), FileType::zip},        {QStringLiteral("doc"), FileType::word},
      {QStringLiteral("docx"), FileType::word},     {QStringLiteral("xls"), FileType::excel},
      {QStringLiteral("xlsx"), FileType::excel},    {QStringLiteral("ppt"), FileType::ppt},
      {QStringLiteral("pptx"), FileType::ppt},      {QStringLiteral("pages"), FileType::pages},
      {QStringLiteral("numbers"), FileType::numbers}, {QStringLiteral("key"), FileType::keynote},
      {QStringLiteral("dmg"), FileType::dmg},       {QStringLiteral("exe"), FileType::exe},
      {QStringLiteral("msi"), FileType::exe},       {QStringLiteral("apk"), FileType::apk},
  };
  return kinds.value(extension(text), FileType::other);
}

} // namespace FilePathStringExt
