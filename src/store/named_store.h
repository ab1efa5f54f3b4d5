#pragma once

#include "store/file_lock.h"
#include "store/operation_queue.h"
#include "store/store_file.h"
#include "store/store_key.h"
#include "store/store_value.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <map>
#include <memory>

class CodecRegistry;
struct StoreFrame;

// One open named store: an append-only data file of checksummed frames, kept
// whole in memory by key, and locked against other instances while open.
// Clear, append and close run one after another in the order they were
// started, so a caller may start a rewrite (clear, then append) without
// awaiting the previous one.
//
// Opened read-only, it is a snapshot of the data file as it is now, taken
// without the lock, so it works while another instance holds the store; it
// changes no file and refuses clear and append.
class NamedStore final {
public:
  enum class Access { readWrite, readOnly };

  // Opens or creates the store `name` (lower case) in `folder`, finishing an
  // interrupted compaction and cutting off a damaged tail. Read-only, it reads
  // the data file (or the file of an interrupted compaction) and keeps a
  // damaged tail as it is, reporting its size in damagedBytes(); a missing
  // store reads as empty. Throws StoreError.
  NamedStore(const QString &folder, const QString &name, const CodecRegistry &codecs,
             Access access = Access::readWrite);
  // Waits for a whole-file write under way off the event loop, so the files
  // are settled once the store is gone.
  ~NamedStore();
  NamedStore(const NamedStore &) = delete;
  NamedStore &operator=(const NamedStore &) = delete;

  QString name() const { return m_name; }
  QString dataPath() const { return m_data.path(); }
  QString lockPath() const { return m_lockPath; }
  QString compactionPath() const { return m_data.path() + QLatin1Char('c'); }

  // Live values and their keys in key order.
  QList<StoreValue> values() const;
  QList<StoreKey> keys() const;
  int size() const { return static_cast<int>(m_entries.size()); }
  // Frames replaced or deleted by a later frame since the last compaction.
  qint64 deletedCount() const { return m_deletedCount; }
  // The highest integer key seen; -1 when none.
  qint64 lastKey() const { return m_lastKey; }
  qint64 writeOffset() const { return m_writeOffset; }
  bool isReadOnly() const { return m_access == Access::readOnly; }
  // Bytes after the last whole frame that a read-only open left in place: a
  // write under way in another instance, or damage it will cut off.
  qint64 damagedBytes() const { return m_damagedBytes; }
  bool isClosing() const { return m_closing; }
  bool isClosed() const { return m_closed; }

  // Empties the store (the data file first); gives how many entries there were.
  QCoro::Task<int> clear();
  // Stores each value under the next automatic key, all frames in one write;
  // a failed write leaves file and memory as they were and throws StoreError.
  QCoro::Task<QList<quint32>> append(QList<StoreValue> values);
  // Replaces the whole contents by `values` under the keys 0, 1, 2, ... The
  // frames go to the compaction file, which is flushed and renamed over the
  // data file, so whenever the process dies the data file holds either the
  // old contents or the new ones, never less. Its bytes are those a clear and
  // an append of the same values would leave. The file work runs off the
  // event loop. A failure leaves file and memory as they were and throws
  // StoreError.
  QCoro::Task<QList<quint32>> replace(QList<StoreValue> values);
  // Closes the data file and deletes the lock file after every earlier step.
  QCoro::Task<> close();
  // Resumes once every step started before it has finished.
  QCoro::Task<> settled();

  void setOnClosed(std::function<void(NamedStore *)> onClosed) { m_onClosed = std::move(onClosed); }

private:
  struct Entry {
    StoreValue value;
    qint64 offset = 0;
    qint64 length = 0;
  };

  struct EncodedFrames {
    QByteArray bytes;
    QList<quint32> keys;
    QList<qint64> starts; // where each frame starts in `bytes`, then its end
  };
  // The frames of `values` under the keys firstKey, firstKey + 1, ...
  EncodedFrames encode(const QList<StoreValue> &values, qint64 firstKey) const;
  void load();
  // Applies every whole frame of `bytes`; gives the offset where they end.
  qint64 loadFrames(const QByteArray &bytes, const QString &path);
  void loadReadOnly(const QString &data, const QString &compaction);
  // Puts or removes the frame's key; counts what it replaces or removes.
  void apply(StoreFrame frame, qint64 offset);
  void requireUsable() const;
  void compactIfWorthIt();
  void compact();

  QString m_name;
  Access m_access;
  QString m_lockPath;
  const CodecRegistry &m_codecs;
  StoreFile m_data;
  FileLock m_lock;
  std::map<StoreKey, Entry> m_entries;
  qint64 m_lastKey = -1;
  qint64 m_deletedCount = 0;
  qint64 m_writeOffset = 0;
  qint64 m_damagedBytes = 0;
  bool m_compacting = false;
  bool m_closing = false;
  bool m_closed = false;
  QString m_broken; // why the data file could not be reopened after a compaction
  OperationQueue m_queue;
  std::function<void(NamedStore *)> m_onClosed;
  // Lets a step that waited off the event loop see whether the store is gone.
  std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
  // Waits for the write under way off the event loop, if any.
  std::function<void()> m_waitForWrite;
};
