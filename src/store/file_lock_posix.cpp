/*
 * Takes the lock with a non-blocking flock on the opened descriptor, and gives it up by unlinking
 * the file and then closing the descriptor.
 */
#ifndef _WIN32

#include "store/file_lock.h"
#include "store/store_error.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

void FileLock::acquire(const QString &path) {
  release();
  const QByteArray native = QFile::encodeName(path);
  const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd == -1)
    throw StoreError(QStringLiteral("%1: cannot open the lock file: %2").arg(path, qt_error_string(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) == -1) {
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK)
      throw StoreError(QStringLiteral("%1: the store is in use by another instance").arg(path), StoreError::Kind::locked);
    throw StoreError(QStringLiteral("%1: cannot lock: %2").arg(path, qt_error_string(error)));
  }
  // Set only once the lock is held, so a failed acquire leaves isHeld() false and release() has
  // nothing to delete.
  m_path = path;
  m_handle = fd;
}

void FileLock::release() {
  if (m_handle == -1)
    return;
  // Deleted while still locked, so no other opener can lock the old file.
  ::unlink(QFile::encodeName(m_path).constData());
  ::close(static_cast<int>(m_handle));
  m_handle = -1;
}

#endif
