#include "utils/file_saver.h"

#include "utils/disk_full_error.h"
#include "utils/file_path_ext.h"
#include "utils/logger.h"

#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace {

[[noreturn]] void fail(const QString &message) { throw std::runtime_error(message.toStdString()); }

// A full disk is told apart: the sender is told so, not just that saving failed.
[[noreturn]] void failWriting(const QFile &file, const QString &what) {
  const QString message = QStringLiteral("%1 %2: %3").arg(what, file.fileName(), file.errorString());
  if (file.error() == QFileDevice::ResourceError)
    throw DiskFullError(message.toStdString());
  fail(message);
}

QString candidateName(const QString &name, int i) { return i == 1 ? name : FilePathStringExt::withCount(name, i); }

// A dangling link takes the name too: creating the file there would fail.
bool isTaken(const QString &path) {
  const QFileInfo info(path);
  return info.exists() || info.isSymLink();
}

// Creates an empty file, failing when anything is at the path already.
bool createExclusively(const QString &path, QString &error) {
  QFile file(path);
  if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
    return true;
  error = file.errorString();
  return false;
}

void writeChunk(QFile &file, const QByteArray &chunk) {
  // A write cut short reports no error; the next one says why (a full disk).
  for (qint64 written = 0; written < chunk.size();) {
    const qint64 now = file.write(chunk.constData() + written, chunk.size() - written);
    if (now <= 0)
      failWriting(file, QStringLiteral("Cannot write to"));
    written += now;
  }
}

// Removes what a failed save left behind. Only a regular file goes: anything
// else at the path (a device, a folder) was not made by the save.
void discard(QFile &file) {
  file.close();
  const QFileInfo info(file.fileName());
  if (!info.exists())
    return;
  if (!info.isFile()) {
    logger.error(QStringLiteral("saveFile: not deleting %1: not a regular file").arg(file.fileName()));
    return;
  }
  if (!file.remove())
    logger.error(QStringLiteral("saveFile: cannot delete %1: %2").arg(file.fileName(), file.errorString()));
}

} // namespace

QString _digestFilePath(const QString &folder, const QString &name) {
  if (!QFileInfo(folder).isDir())
    fail(QStringLiteral("The folder %1 does not exist").arg(folder));
  for (int i = 1; i <= kMaxNameCandidates; ++i) {
    const QString candidate = folder + QLatin1Char('/') + candidateName(name, i);
    QString error;
    if (createExclusively(candidate, error))
      return candidate;
    if (isTaken(candidate))
      continue;
    // Either the name was freed between the two looks or the folder refuses
    // new files; one more try tells which.
    if (createExclusively(candidate, error))
      return candidate;
    fail(QStringLiteral("Cannot create %1: %2").arg(candidate, error));
  }
  fail(QStringLiteral("No free name for %1 in %2").arg(name, folder));
}

QCoro::Task<qint64> saveFile(QString path, BodyStream &body, std::function<void(qint64 written)> onProgress) {
  QFile file(path);
  qint64 total = 0;
  try {
    // Unbuffered: each chunk goes to the system at once, so a full disk is
    // seen at the write that hits it and memory holds one chunk at most.
    // Not WriteOnly, which truncates: the path was reserved as an empty file,
    // and on ext4 closing a truncated file forces its whole contents out to
    // disk before the answer can go back.
    if (!file.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
      fail(QStringLiteral("Cannot open %1 for writing: %2").arg(path, file.errorString()));
    if (file.size() != 0 && !file.resize(0))
      fail(QStringLiteral("Cannot empty %1: %2").arg(path, file.errorString()));
    qint64 reported = 0;
    while (std::optional<QByteArray> chunk = co_await body.next()) {
      writeChunk(file, *chunk);
      total += chunk->size();
      if (total - reported >= kSaveProgressStep) {
        reported = total;
        if (onProgress)
          onProgress(total);
      }
    }
    if (!file.flush())
      failWriting(file, QStringLiteral("Cannot write to"));
    // Some file systems report a failed write only when the file is closed.
    file.close();
    if (file.error() != QFileDevice::NoError)
      failWriting(file, QStringLiteral("Cannot close"));
    if (onProgress)
      onProgress(total);
  } catch (...) {
    discard(file);
    throw;
  }
  co_return total;
}
