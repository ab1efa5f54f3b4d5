// Turns the fuzzer's bytes into the file name a sender offers (as the JSON
// reader hands it over: UTF-8) and follows the receiver's rule from that name
// to a path: FilePathStringExt::safeFileName, then _digestFilePath, which
// creates the file. Every path it creates, the first and a clashing second,
// must be a new regular file directly inside the destination folder once
// links are resolved; anything else aborts, so libFuzzer reports it. A name
// the file system refuses (too long) is a fine answer.

#include "utils/file_path_ext.h"
#include "utils/file_saver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace {

QTemporaryDir *destination = nullptr;
QString canonicalDestination;

void require(bool condition) {
  if (!condition)
    std::abort();
}

void checkSafeName(const QString &name) {
  require(!name.isEmpty() && name != QLatin1String(".") && name != QLatin1String(".."));
  require(!name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')));
  require(!name.contains(QChar(0)));
}

// The path must name a regular file whose resolved parent is the folder.
void checkInside(const QString &path) {
  const QFileInfo info(path);
  require(info.isFile() && !info.isSymLink());
  const QString canonical = info.canonicalFilePath();
  require(canonical.startsWith(canonicalDestination + QLatin1Char('/')));
  require(QFileInfo(canonical).absolutePath() == canonicalDestination);
  require(!canonical.mid(canonicalDestination.size() + 1).contains(QLatin1Char('/')));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  destination = new QTemporaryDir();
  if (!destination->isValid())
    return 1;
  canonicalDestination = QFileInfo(destination->path()).canonicalFilePath();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QString offered = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));

  // Both rule sets hold their promise on any system.
  checkSafeName(FilePathStringExt::safeFileName(offered, false));
  checkSafeName(FilePathStringExt::safeFileName(offered, true));

  const QString name = FilePathStringExt::safeFileName(offered);
  QStringList created;
  try {
    created.append(_digestFilePath(destination->path(), name));
    checkInside(created.last());
    // The same name again clashes and takes a counted one.
    created.append(_digestFilePath(destination->path(), name));
    checkInside(created.last());
    require(created[0] != created[1]);
  } catch (const std::runtime_error &) {
    // The file system refused the name; nothing may be left of it.
  }
  for (const QString &path : std::as_const(created))
    QFile::remove(path);
  require(QDir(destination->path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));
  return 0;
}
