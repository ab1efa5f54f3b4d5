#pragma once

#include <QString>
#include <QtGlobal>

// An exclusive operating-system lock on an opened file (flock on POSIX,
// LockFileEx on Windows), so a second instance using the same store fails at
// once. The file is deleted when the lock is released.
class FileLock final {
public:
  FileLock() = default;
  ~FileLock() { release(); }
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;

  // Opens `path` for writing (created or emptied) and locks it. Throws
  // StoreError when it cannot be opened or another holder has it locked.
  void acquire(const QString &path);
  // Unlocks, closes and deletes the file; nothing when not held.
  void release();
  bool isHeld() const { return m_handle != -1; }

private:
  QString m_path;
  qintptr m_handle = -1; // a descriptor, or a HANDLE on Windows
};
