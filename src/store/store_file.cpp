/*
 * Wraps a QFile so that each failing operation ends in a StoreError instead of a return value to
 * check. Reads and writes seek to their offset first, so they don't depend on where the last
 * operation left the position. Writing goes straight to the system, and sync() is the separate
 * step that pushes it to the disk.
 */
#include "store/store_file.h"

#include "store/store_error.h"
#include "utils/durable_file.h"

// Reads the error text from m_file, so it has to be called before another operation on the file
// can replace that text.
void StoreFile::fail(const QString &what) const {
  throw StoreError(QStringLiteral("%1: %2: %3").arg(m_file.fileName(), what, m_file.errorString()));
}

void StoreFile::open(bool create) {
  QIODevice::OpenMode mode = QIODevice::ReadWrite | QIODevice::Unbuffered;
  // ReadWrite alone would create a missing file, hence the existence check when `create` is false.
  if (create)
    mode |= QIODevice::Truncate;
  else if (!m_file.exists())
    throw StoreError(QStringLiteral("%1: the file does not exist").arg(m_file.fileName()));
  if (!m_file.open(mode))
    fail(QStringLiteral("cannot open"));
}

void StoreFile::openReadOnly() {
  if (!m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
    fail(QStringLiteral("cannot open for reading"));
}

QByteArray StoreFile::readAll() {
  if (!m_file.seek(0))
    fail(QStringLiteral("cannot seek to the start"));
  QByteArray bytes = m_file.readAll();
  // An empty array is also the result for an empty file, so only the error state tells the two
  // apart.
  if (m_file.error() != QFileDevice::NoError)
    fail(QStringLiteral("cannot read"));
  return bytes;
}

QByteArray StoreFile::readAt(qint64 offset, qint64 length) {
  if (!m_file.seek(offset))
    fail(QStringLiteral("cannot seek to %1").arg(offset));
  QByteArray bytes = m_file.read(length);
  if (m_file.error() != QFileDevice::NoError)
    fail(QStringLiteral("cannot read at %1").arg(offset));
  return bytes;
}

void StoreFile::writeAt(qint64 offset, const QByteArray &bytes) {
  if (!m_file.seek(offset))
    fail(QStringLiteral("cannot seek to %1").arg(offset));
  qint64 written = 0;
  QString failure;
  // With skipped = 2, two writes compare 2 and 1 with zero and go through; the third finds 0 and
  // fails. The count is shared by all StoreFile objects.
  if (s_writeFault && s_writeFault->skipped-- == 0) {
    const qint64 part = qBound<qint64>(0, s_writeFault->written, bytes.size());
    // Cleared before the partial write, so one request fails one write only.
    s_writeFault.reset();
    m_file.write(bytes.constData(), part);
    failure = QStringLiteral("a write was made to fail");
  } else {
    written = m_file.write(bytes);
    // Catches both -1 and a short count. The text is copied now because the resize and seek below
    // may change it.
    if (written != bytes.size())
      failure = m_file.errorString();
  }
  if (failure.isEmpty())
    return;
  // Leave no partial frames behind: the file ends where it ended before.
  m_file.resize(offset);
  m_file.seek(offset);
  throw StoreError(QStringLiteral("%1: cannot write %2 bytes at %3: %4")
                       .arg(m_file.fileName())
                       .arg(bytes.size())
                       .arg(offset)
                       .arg(failure));
}

void StoreFile::resize(qint64 size) {
  if (!m_file.resize(size))
    fail(QStringLiteral("cannot resize to %1 bytes").arg(size));
}

// The error text comes from DurableFile, since a failed system flush is not recorded in m_file.
void StoreFile::sync() {
  QString error;
  if (!DurableFile::sync(m_file, &error))
    throw StoreError(QStringLiteral("%1: cannot flush it to the disk: %2").arg(m_file.fileName(), error));
}
