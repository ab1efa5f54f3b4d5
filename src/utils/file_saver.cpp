#include "utils/file_saver.h"

#include "utils/disk_full_error.h"
#include "utils/durable_file.h"
#include "utils/file_path_ext.h"
#include "utils/logger.h"
#include "utils/off_loop.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>

#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

[[noreturn]] void fail(const QString &message) { throw std::runtime_error(message.toStdString()); }

// A full disk is told apart: the sender is told so, not just that saving failed.
[[noreturn]] void failWriting(const QFile &file, const QString &what) {
  const QString message = QStringLiteral("%1 %2: %3").arg(what, file.fileName(), file.errorString());
  if (file.error() == QFileDevice::ResourceError)
    throw DiskFullError(message.toStdString());
  fail(message);
}

const QString kPartSuffix = QStringLiteral(".part");

QString candidateName(const QString &name, int i) { return i == 1 ? name : FilePathStringExt::withCount(name, i); }

// Part files of uploads under way in this process (the event loop's thread only).
QSet<QString> &activePartFiles() {
  static QSet<QString> files;
  return files;
}

// Marks an open file as written by a running upload, for as long as it is
// open: removeStalePartFiles leaves it alone. Windows refuses to delete an
// open file anyway.
bool holdExclusively(QFileDevice &file) {
#ifdef _WIN32
  Q_UNUSED(file);
  return true;
#else
  return ::flock(file.handle(), LOCK_EX | LOCK_NB) == 0;
#endif
}

enum class Claim { claimed, taken };

// The never-overwrite rule: name, then name-2, name-3, ... in `folder`;
// `claim` takes a candidate in one step or says it is taken, and throws when
// the folder refuses it.
QString claimFirstFree(const QString &folder, const QString &name, const std::function<Claim(const QString &)> &claim) {
  for (int i = 1; i <= kMaxNameCandidates; ++i) {
    const QString candidate = folder + QLatin1Char('/') + candidateName(name, i);
    if (claim(candidate) == Claim::claimed)
      return candidate;
  }
  fail(QStringLiteral("No free name for %1 in %2").arg(name, folder));
}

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

// What direct writes need of addresses, lengths and file offsets.
constexpr qsizetype kDirectAlignment = 4096;

// A file being saved, shared with the pool thread that writes its blocks.
struct Sink {
  explicit Sink(const QString &path) : file(path) {}
  QFile file;
  bool direct = false; // writes bypass the page cache
};

// Turns writing past the page cache on or off; false when the file system
// does not allow it (or the platform has no such thing).
bool setDirect(Sink &sink, bool on) {
#if defined(O_DIRECT) && !defined(_WIN32)
  const int fd = sink.file.handle();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0)
    return false;
  const int wanted = on ? (flags | O_DIRECT) : (flags & ~O_DIRECT);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0)
    return false;
  sink.direct = on;
  return true;
#else
  sink.direct = false;
  return !on;
#endif
}

// Writes all of data, from a pool thread. A write cut short reports no
// error; the next one says why (a full disk). A direct write that is cut
// short or refused turns direct writing off, since what follows is no longer
// aligned, and is retried through the page cache, which tells the real cause.
void writeAll(Sink &sink, const char *data, qint64 size) {
  for (qint64 written = 0; written < size;) {
#ifndef _WIN32
    ssize_t now = 0;
    do {
      now = ::write(sink.file.handle(), data + written, std::size_t(size - written));
    } while (now < 0 && errno == EINTR);
    const int error = now < 0 ? errno : ENOSPC; // nothing written: no room
    if (now > 0 && now < size - written && sink.direct)
      setDirect(sink, false);
    if (now <= 0) {
      if (sink.direct && setDirect(sink, false))
        continue;
      const QString message = QStringLiteral("Cannot write to %1: %2")
                                  .arg(sink.file.fileName(), QString::fromLocal8Bit(std::strerror(error)));
      if (error == ENOSPC || error == EDQUOT)
        throw DiskFullError(message.toStdString());
      fail(message);
    }
#else
    const qint64 now = sink.file.write(data + written, size - written);
    if (now <= 0)
      failWriting(sink.file, QStringLiteral("Cannot write to"));
#endif
    written += qint64(now);
  }
}

// A block of the file, aligned for direct writes, filled on the event loop
// and written on a pool thread. Mapped apart from the heap where it can be:
// freeing blocks this large would raise malloc's threshold for mapping, and
// later smaller buffers would then stay in the heap after they are freed.
class Block {
public:
  explicit Block(qsizetype capacity) : m_capacity(capacity) {
#ifndef _WIN32
    void *data = ::mmap(nullptr, std::size_t(capacity), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED)
      throw std::bad_alloc();
    m_data = static_cast<char *>(data);
#else
    m_data = static_cast<char *>(::operator new(std::size_t(capacity), std::align_val_t(kDirectAlignment)));
#endif
  }
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
  ~Block() {
#ifndef _WIN32
    ::munmap(m_data, std::size_t(m_capacity));
#else
    ::operator delete(m_data, std::align_val_t(kDirectAlignment));
#endif
  }

  // Copies as much of [data, data + size) as fits; gives how much that was.
  qsizetype fill(const char *data, qsizetype size) {
    const qsizetype taken = qMin(size, m_capacity - m_used);
    std::memcpy(m_data + m_used, data, std::size_t(taken));
    m_used += taken;
    return taken;
  }
  bool isFull() const { return m_used == m_capacity; }
  const char *data() const { return m_data; }
  qsizetype used() const { return m_used; }
  void clear() { m_used = 0; }

private:
  char *m_data = nullptr;
  qsizetype m_capacity;
  qsizetype m_used = 0;
};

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
  return claimFirstFree(folder, name, [](const QString &candidate) {
    QString error;
    if (createExclusively(candidate, error))
      return Claim::claimed;
    if (isTaken(candidate))
      return Claim::taken;
    // Either the name was freed between the two looks or the folder refuses
    // new files; one more try tells which.
    if (createExclusively(candidate, error))
      return Claim::claimed;
    fail(QStringLiteral("Cannot create %1: %2").arg(candidate, error));
  });
}

QString folderWithCount(const QString &name, int n) {
  return n == 1 ? name : name + QLatin1Char('-') + QString::number(n);
}

namespace {

// A real folder, not a link to one (nor a Windows junction).
bool isRealFolder(const QFileInfo &info) { return info.isDir() && !info.isSymLink() && !info.isJunction(); }

// Makes a new folder at `path` in one step; false when something is there.
bool makeFolder(const QString &path) { return QDir().mkdir(path); }

} // namespace

QString claimFreeFolder(const QString &parent, const QString &name) {
  if (!isRealFolder(QFileInfo(parent)))
    fail(QStringLiteral("The folder %1 does not exist").arg(parent));
  for (int i = 1; i <= kMaxNameCandidates; ++i) {
    const QString candidate = folderWithCount(name, i);
    const QString path = parent + QLatin1Char('/') + candidate;
    if (makeFolder(path))
      return candidate;
    if (!isTaken(path))
      fail(QStringLiteral("Cannot create the folder %1").arg(path));
  }
  fail(QStringLiteral("No free folder name for %1 in %2").arg(name, parent));
}

QString makeFoldersBelow(const QString &base, const QStringList &parts) {
  if (!isRealFolder(QFileInfo(base)))
    fail(QStringLiteral("The folder %1 does not exist").arg(base));
  QString folder = base;
  for (const QString &part : parts) {
    QString chosen;
    for (int i = 1; i <= kMaxNameCandidates && chosen.isEmpty(); ++i) {
      const QString path = folder + QLatin1Char('/') + folderWithCount(part, i);
      // Another upload of the same tree may make it between the two looks.
      if (makeFolder(path) || isRealFolder(QFileInfo(path)))
        chosen = path;
      else if (!isTaken(path))
        fail(QStringLiteral("Cannot create the folder %1").arg(path));
    }
    if (chosen.isEmpty())
      fail(QStringLiteral("No free folder name for %1 in %2").arg(part, folder));
    folder = chosen;
  }
  if (folder != base && !isInsideFolder(folder, base))
    fail(QStringLiteral("The folder %1 is not inside %2").arg(folder, base));
  return folder;
}

bool isInsideFolder(const QString &path, const QString &folder) {
  const QString cleanFolder = QDir::cleanPath(folder);
  const QString cleanPath = QDir::cleanPath(path);
  const QString prefix = cleanFolder.endsWith(QLatin1Char('/')) ? cleanFolder : cleanFolder + QLatin1Char('/');
  return cleanPath.startsWith(prefix) && cleanPath.size() > prefix.size();
}

QString partFileName(const QString &name) {
  const quint64 serial = QRandomGenerator::system()->generate64() & 0xffffffffffffULL;
  return QLatin1Char('.') + name + QStringLiteral(".tossly-%1").arg(serial, 12, 16, QLatin1Char('0')) + kPartSuffix;
}

bool isPartFileName(const QString &fileName) {
  static const QRegularExpression pattern(QStringLiteral("^\\..*\\.tossly-[0-9a-f]{12}\\.part$"),
                                          QRegularExpression::DotMatchesEverythingOption);
  return pattern.match(fileName).hasMatch();
}

QString _createPartFile(const QString &folder, const QString &name) {
  if (!QFileInfo(folder).isDir())
    fail(QStringLiteral("The folder %1 does not exist").arg(folder));
  // A clash of 48 random bits is all but impossible; a few tries settle it.
  QString error;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const QString path = folder + QLatin1Char('/') + partFileName(name);
    if (createExclusively(path, error))
      return path;
    if (!isTaken(path))
      break;
  }
  fail(QStringLiteral("Cannot create a temporary file for %1 in %2: %3").arg(name, folder, error));
}

namespace {

struct Published {
  QString path;
  QString warning; // for the log, which only the event loop writes
};

// Runs on a pool thread: the part file's bytes to the disk, then its final
// name, then the folder entry to the disk.
Published flushAndRename(const QString &partPath, const QString &folder, QString name) {
  QFile part(partPath);
  if (!part.open(QIODevice::ReadWrite))
    fail(QStringLiteral("Cannot open %1: %2").arg(partPath, part.errorString()));
  holdExclusively(part);
  QString error;
  if (!DurableFile::sync(part, &error))
    fail(QStringLiteral("Cannot flush %1 to the disk: %2").arg(partPath, error));
  // A received name that looks like a part file would be taken for one at the next start.
  if (isPartFileName(name))
    name.prepend(QLatin1Char('_'));
  const QString path = claimFirstFree(folder, name, [&](const QString &candidate) {
    switch (DurableFile::renameNoReplace(partPath, candidate, &error)) {
    case DurableFile::RenameResult::renamed:
      return Claim::claimed;
    case DurableFile::RenameResult::taken:
      return Claim::taken;
    case DurableFile::RenameResult::failed:
      break;
    }
    fail(QStringLiteral("Cannot rename %1 to %2: %3").arg(partPath, candidate, error));
  });
  part.close();
  Published published{path, {}};
  if (!DurableFile::syncFolder(folder, &error))
    published.warning = QStringLiteral("saveFile: cannot flush the folder %1 to the disk: %2").arg(folder, error);
  return published;
}

} // namespace

QCoro::Task<QString> publishPartFile(QString partPath, QString folder, QString name) {
  // Named, not made inside the co_await: see runOffLoop.
  QFuture<Published> publishing =
      runOffLoop([partPath, folder, name] { return flushAndRename(partPath, folder, name); });
  Published published;
  try {
    published = co_await publishing;
  } catch (...) {
    if (QFile::exists(partPath) && !QFile::remove(partPath))
      logger.error(QStringLiteral("saveFile: cannot delete ") + partPath);
    activePartFiles().remove(partPath);
    throw;
  }
  activePartFiles().remove(partPath);
  if (!published.warning.isEmpty())
    logger.warning(published.warning);
  co_return published.path;
}

QStringList removeStalePartFiles(const QString &folder) {
  QStringList removed;
  const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
  for (const QFileInfo &entry : entries) {
    if (!isPartFileName(entry.fileName()) || entry.isSymLink() || !entry.isFile())
      continue;
    QFile part(entry.filePath());
    if (!part.open(QIODevice::ReadOnly) || !holdExclusively(part))
      continue; // an upload of a running instance writes it
    if (part.remove())
      removed.append(entry.filePath());
  }
  return removed;
}

int removeActivePartFiles() {
  int removed = 0;
  for (const QString &path : std::as_const(activePartFiles())) {
    if (QFile::remove(path))
      ++removed;
  }
  activePartFiles().clear();
  return removed;
}

QCoro::Task<qint64> saveFile(QString path, BodyStream &body, std::function<void(qint64 written)> onProgress,
                             qsizetype blockBytes) {
  blockBytes = qMax(kDirectAlignment, blockBytes / kDirectAlignment * kDirectAlignment);
  // Shared with the pool thread writing a block; the coroutine waits for
  // that write before it lets go of the file, whatever happens.
  const auto sink = std::make_shared<Sink>(path);
  QFile &file = sink->file;
  auto filling = std::make_shared<Block>(blockBytes);
  std::shared_ptr<Block> spare;
  QFuture<bool> writing; // of the block before `filling`, when one is being written
  std::shared_ptr<Block> written;
  qint64 total = 0;
  std::exception_ptr failure;
  try {
    // Unbuffered: each block goes to the system at once, so a full disk is
    // seen at the write that hits it.
    // Not WriteOnly, which truncates: the path was reserved as an empty file,
    // and on ext4 closing a truncated file forces its whole contents out to
    // disk before the answer can go back.
    if (!file.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
      fail(QStringLiteral("Cannot open %1 for writing: %2").arg(path, file.errorString()));
    if (isPartFileName(QFileInfo(path).fileName())) {
      holdExclusively(file);
      activePartFiles().insert(path);
    }
    if (file.size() != 0 && !file.resize(0))
      fail(QStringLiteral("Cannot empty %1: %2").arg(path, file.errorString()));
    setDirect(*sink, true); // where it fails, the page cache it is
    qint64 reported = 0;
    while (std::optional<QByteArray> chunk = co_await body.next()) {
      for (qsizetype at = 0; at < chunk->size();) {
        at += filling->fill(chunk->constData() + at, chunk->size() - at);
        if (!filling->isFull())
          continue;
        // One block written at a time: the order on disk is the order taken,
        // and a slow disk holds the body back here.
        if (writing.isValid()) {
          QFuture<bool> previous = std::exchange(writing, {});
          co_await previous;
          spare = std::exchange(written, nullptr);
        }
        written = filling;
        writing = runOffLoop([sink, block = filling] {
          writeAll(*sink, block->data(), block->used());
          return true;
        });
        filling = spare ? std::exchange(spare, nullptr) : std::make_shared<Block>(blockBytes);
        filling->clear();
      }
      total += chunk->size();
      if (total - reported >= kSaveProgressStep) {
        reported = total;
        if (onProgress)
          onProgress(total);
      }
    }
    if (writing.isValid()) {
      QFuture<bool> previous = std::exchange(writing, {});
      co_await previous;
    }
    if (filling->used() > 0) {
      // The tail is shorter than a block, so not aligned for a direct write.
      QFuture<bool> tail = runOffLoop([sink, block = filling] {
        setDirect(*sink, false);
        writeAll(*sink, block->data(), block->used());
        return true;
      });
      co_await tail;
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
    failure = std::current_exception();
  }
  if (failure) {
    // The pool thread must be done with the file before it goes.
    if (writing.isValid()) {
      QFuture<bool> last = std::exchange(writing, {});
      try {
        co_await last;
      } catch (...) {
        // The first failure is the one to report.
      }
    }
    discard(file);
    activePartFiles().remove(path);
    std::rethrow_exception(failure);
  }
  co_return total;
}
