#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <optional>

// A data or compaction file, opened unbuffered for reading and writing at
// chosen offsets. Every failure throws StoreError naming the file.
class StoreFile final {
public:
  explicit StoreFile(QString path) : m_file(std::move(path)) {}

  QString path() const { return m_file.fileName(); }
  // Opens the file for reading and writing; `create` truncates or creates it.
  void open(bool create = false);
  // Opens an existing file for reading only.
  void openReadOnly();
  void close() { m_file.close(); }
  bool isOpen() const { return m_file.isOpen(); }
  qint64 size() const { return m_file.size(); }

  QByteArray readAll();
  // Up to `length` bytes from `offset`: fewer when the file ends first.
  QByteArray readAt(qint64 offset, qint64 length);
  // Writes all of `bytes` at `offset` in one write. On failure the file is cut
  // back to `offset` and the position set there before the error is thrown.
  void writeAt(qint64 offset, const QByteArray &bytes);
  void resize(qint64 size);
  // Forces the bytes written so far to the disk.
  void sync();

  // Test seam: after `skipped` more writes succeed, the next write anywhere
  // writes only the first `written` bytes of its buffer and fails as a full
  // disk would.
  static void failWriteForTest(int skipped = 0, qint64 written = 0) { s_writeFault = WriteFault{skipped, written}; }

private:
  [[noreturn]] void fail(const QString &what) const;

  QFile m_file;
  struct WriteFault {
    int skipped = 0;
    qint64 written = 0;
  };
  static inline std::optional<WriteFault> s_writeFault;
};
