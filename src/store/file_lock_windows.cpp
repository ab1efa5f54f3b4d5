/*
 * Takes the lock with LockFileEx over the file's whole possible range, and gives it up by
 * unlocking, closing and then deleting the file.
 */
#ifdef _WIN32

#include "store/file_lock.h"
#include "store/store_error.h"

#include <windows.h>

void FileLock::acquire(const QString &path) {
  release();
  const std::wstring native = path.toStdWString();
  // Full sharing lets a second instance open the file, so it is LockFileEx that turns it away,
  // with an error that tells "in use" from other failures.
  HANDLE handle = CreateFileW(native.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    throw StoreError(QStringLiteral("%1: cannot open the lock file: %2")
                         .arg(path, qt_error_string(static_cast<int>(GetLastError()))));
  OVERLAPPED whole = {};
  // The range may reach past the end of the file, so an empty file can be locked too.
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
    // Read before CloseHandle, which may overwrite it.
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (error == ERROR_LOCK_VIOLATION)
      throw StoreError(QStringLiteral("%1: the store is in use by another instance").arg(path), StoreError::Kind::locked);
    throw StoreError(QStringLiteral("%1: cannot lock: %2").arg(path, qt_error_string(static_cast<int>(error))));
  }
  // Emptied only once locked: the holder's file is never touched.
  SetEndOfFile(handle);
  m_path = path;
  m_handle = reinterpret_cast<qintptr>(handle);
}

void FileLock::release() {
  if (m_handle == -1)
    return;
  HANDLE handle = reinterpret_cast<HANDLE>(m_handle);
  OVERLAPPED whole = {};
  UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &whole);
  CloseHandle(handle);
  DeleteFileW(m_path.toStdWString().c_str());
  m_handle = -1;
}

#endif
