/*
 * Translates file types, file statuses and session statuses to names through tables indexed by the
 * enum's number. Reading a name back searches the same table and turns the position found into the
 * enum value, so table and enum must keep the same order.
 */
#include "model/file_type.h"

#include "model/json_read.h"

namespace {
// "pdf" stands at index 3 and so names the type with number 3. Too many names would not compile,
// but too few would leave null pointers at the end.
constexpr std::array<const char *, kFileTypeCount> kFileTypeNames{
    "other", "image",   "video",   "pdf", "text", "music", "zip", "word",        "excel",
    "ppt",   "pages",   "numbers", "keynote", "dmg", "exe", "apk", "textPreview", "textLink"};
constexpr std::array<const char *, kFileStatusCount> kFileStatusNames{"queue", "skipped", "sending", "failed",
                                                                      "finished"};
constexpr std::array<const char *, 7> kSessionStatusNames{
    "waiting", "declined", "sending", "finished", "finishedWithErrors", "canceledBySender", "canceledByReceiver"};
} // namespace

// at() throws std::out_of_range for a number beyond the table.
QString fileTypeName(FileType type) { return QString::fromLatin1(kFileTypeNames.at(static_cast<size_t>(type))); }

FileType fileTypeFromName(const QString &name) {
  for (size_t i = 0; i < kFileTypeNames.size(); ++i) {
    if (name == QLatin1String(kFileTypeNames[i]))
      return static_cast<FileType>(i);
  }
  // Names must match exactly, including letter case: "PDF" ends here.
  throw JsonFormatError("unknown file type \"" + name.toStdString() + "\"");
}

QString fileTypeIcon(FileType type) { return QStringLiteral("file_icon_") + fileTypeName(type) + QStringLiteral(".svg"); }

bool isTextItem(FileType type) {
  return type == FileType::text || type == FileType::textPreview || type == FileType::textLink;
}

QString fileStatusName(FileStatus status) {
  return QString::fromLatin1(kFileStatusNames.at(static_cast<size_t>(status)));
}

FileStatus fileStatusFromName(const QString &name) {
  // "sending" is found at index 2 and becomes the status with that number.
  for (size_t i = 0; i < kFileStatusNames.size(); ++i) {
    if (name == QLatin1String(kFileStatusNames[i]))
      return static_cast<FileStatus>(i);
  }
  throw JsonFormatError("unknown file status \"" + name.toStdString() + "\"");
}

QString sessionStatusName(SessionStatus status) {
  return QString::fromLatin1(kSessionStatusNames.at(static_cast<size_t>(status)));
}
