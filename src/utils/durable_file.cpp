/*
 * Flushes files and folders to the disk and renames files, with one interface over the Windows and
 * POSIX calls. Failures are reported by return value, with a text in `error` when the caller
 * passes a pointer. The renames do not flush anything themselves: a caller that needs the new name
 * to survive a power loss syncs the file before and its folder after.
 */
#include "utils/durable_file.h"

#include <QDir>
#include <QFile>
#include <QFileDevice>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace DurableFile {

namespace {

void tell(QString *error, const QString &message) {
  if (error)
    *error = message;
}

std::filesystem::path nativePath(const QString &path) {
#ifdef _WIN32
  return std::filesystem::path(path.toStdWString());
#else
  return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

} // namespace

bool sync(QFileDevice &file, QString *error) {
  // Qt's own buffer has to reach the system first, because the calls below only flush what the
  // system already holds.
  if (!file.flush()) {
    tell(error, file.errorString());
    return false;
  }
  const int fd = file.handle();
  if (fd == -1) {
    tell(error, QStringLiteral("the file is not open"));
    return false;
  }
#ifdef _WIN32
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(fd)))) {
    tell(error, QStringLiteral("FlushFileBuffers failed (%1)").arg(GetLastError()));
    return false;
  }
#else
  // Size and bytes are what a reader needs; times can wait.
  if (::fdatasync(fd) == -1) {
    tell(error, qt_error_string(errno));
    return false;
  }
#endif
  return true;
}

bool syncFolder(const QString &folder, QString *error) {
#ifdef _WIN32
  // On Windows this does nothing and reports success.
  Q_UNUSED(folder);
  Q_UNUSED(error);
  return true;
#else
  // A folder holds the names of its files, so syncing it is what makes a created or renamed entry
  // durable.
  const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) {
    tell(error, qt_error_string(errno));
    return false;
  }
  const bool synced = ::fsync(fd) == 0;
  // Saved before close(), which may overwrite errno.
  const int failure = errno;
  ::close(fd);
  if (!synced)
    tell(error, qt_error_string(failure));
  return synced;
#endif
}

bool replace(const QString &from, const QString &to, QString *error) {
  std::error_code failure;
  // An existing target file is replaced. With the error_code overload a failed rename is returned
  // rather than thrown.
  std::filesystem::rename(nativePath(from), nativePath(to), failure);
  if (failure) {
    tell(error, QString::fromStdString(failure.message()));
    return false;
  }
  return true;
}

RenameResult renameNoReplace(const QString &from, const QString &to, QString *error) {
#ifdef _WIN32
  // Without MOVEFILE_REPLACE_EXISTING the move fails on a taken name.
  const QString source = QDir::toNativeSeparators(from);
  const QString target = QDir::toNativeSeparators(to);
  if (MoveFileExW(reinterpret_cast<LPCWSTR>(source.utf16()), reinterpret_cast<LPCWSTR>(target.utf16()), 0))
    return RenameResult::renamed;
  // Read right away, before another call can change it. A taken name is an outcome of its own and
  // leaves `error` untouched.
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
    return RenameResult::taken;
  tell(error, QStringLiteral("MoveFileEx failed (%1)").arg(code));
  return RenameResult::failed;
#else
  const QByteArray source = QFile::encodeName(from);
  const QByteArray target = QFile::encodeName(to);
#ifdef RENAME_NOREPLACE
  // The check for a taken name and the rename are one step in the kernel, so no other process can
  // create the target in between.
  if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
    return RenameResult::renamed;
  if (errno == EEXIST)
    return RenameResult::taken;
  // These three codes mean the kernel or file system does not support the call or its flag, so
  // control falls through to the hard link; other errors are final.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    tell(error, qt_error_string(errno));
    return RenameResult::failed;
  }
#endif
  // A file system without that flag: a hard link also refuses a taken name.
  if (::link(source.constData(), target.constData()) == 0) {
    ::unlink(source.constData());
    return RenameResult::renamed;
  }
  if (errno == EEXIST)
    return RenameResult::taken;
  tell(error, qt_error_string(errno));
  return RenameResult::failed;
#endif
}

} // namespace DurableFile
