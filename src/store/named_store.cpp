/*
 * Keeps a map of live entries in step with a file of frames. Opening replays the frames in file
 * order, so a later frame for a key wins. After that, clear, append, replace and close each wait
 * for a turn in the queue before they change anything. Append adds frames at m_writeOffset and may
 * then compact the file; replace and compaction write a second file and rename it over the first.
 * The offsets in the entries, m_writeOffset and m_deletedCount describe the current data file, so
 * they must change together with it.
 */
#include "store/named_store.h"

#include "store/codec_registry.h"
#include "store/frame_codec.h"
#include "store/store_error.h"
#include "utils/durable_file.h"
#include "utils/logger.h"
#include "utils/off_loop.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <limits>
#include <vector>

namespace {
// A compaction pays off once this many frames are dead and they are more
// than this share of the live ones.
constexpr qint64 kCompactMinDeleted = 60;
constexpr double kCompactMinRatio = 0.15;
constexpr qsizetype kCopyBufferSize = 64000;
constexpr qsizetype kAppendBufferSize = 4096;
constexpr qint64 kMaxIntegerKey = std::numeric_limits<quint32>::max();

// An error with `renamed` true means the new contents are in place but the folder could not be
// flushed; with `renamed` false the data file was not replaced.
struct WholeWrite {
  bool renamed = false;
  QString error;
};

// Writes `bytes` whole to `temporary`, flushes it, renames it over `data` and
// flushes the folder. Touches nothing but its arguments, so it can run on a
// pool thread while the store waits.
WholeWrite writeWhole(const QString &temporary, const QString &data, const QByteArray &bytes) {
  WholeWrite result;
  StoreFile out(temporary);
  try {
    out.open(true);
    out.writeAt(0, bytes);
    // Flushed before the rename; otherwise a power cut could leave the data file's name on
    // contents that never reached the disk.
    out.sync();
    out.close();
  } catch (const StoreError &error) {
    out.close();
    QFile::remove(temporary);
    result.error = error.message();
    return result;
  }
  QString failure;
  if (!DurableFile::replace(temporary, data, &failure)) {
    QFile::remove(temporary);
    result.error = QStringLiteral("%1: cannot replace it with %2: %3").arg(data, temporary, failure);
    return result;
  }
  result.renamed = true;
  // The new contents are in place either way; only their survival of a power
  // cut is in doubt.
  const QString folder = QFileInfo(data).absolutePath();
  if (!DurableFile::syncFolder(folder, &failure))
    result.error = QStringLiteral("%1: cannot flush the folder to the disk: %2").arg(folder, failure);
  return result;
}

} // namespace

NamedStore::NamedStore(const QString &folder, const QString &name, const CodecRegistry &codecs, Access access)
    : m_name(name), m_access(access), m_codecs(codecs),
      m_data(folder + QLatin1Char('/') + name + QStringLiteral(".store")) {
  m_lockPath = folder + QLatin1Char('/') + name + QStringLiteral(".lock");
  // Returns before the folder is created, the lock taken or m_data opened, so a read-only store
  // leaves no trace.
  if (access == Access::readOnly) {
    loadReadOnly(m_data.path(), compactionPath());
    return;
  }
  if (!QDir().mkpath(folder))
    throw StoreError(QStringLiteral("%1: cannot create the store folder").arg(folder));
  // Locked before any file is touched, so a second instance changes nothing.
  m_lock.acquire(m_lockPath);

  const QString data = m_data.path();
  const QString compaction = compactionPath();
  const bool dataExists = QFile::exists(data);
  if (QFile::exists(compaction)) {
    if (dataExists) {
      // The compaction stopped before its rename: the data file is whole.
      if (!QFile::remove(compaction))
        throw StoreError(QStringLiteral("%1: cannot delete the unfinished compaction file").arg(compaction));
    } else if (!QFile::rename(compaction, data)) {
      // Stopped after writing it and removing the old data file: it is the data.
      throw StoreError(QStringLiteral("%1: cannot rename the compaction file to %2").arg(compaction, data));
    }
    m_data.open();
  } else {
    m_data.open(!dataExists);
  }
  // Starts at the end of the file; load() moves it back when the tail is damaged.
  m_writeOffset = m_data.size();
  load();
}

// m_waitForWrite is set only while replace() waits for its pool thread. Waiting here, before the
// members are destroyed, keeps the lock held until that write has ended.
NamedStore::~NamedStore() {
  if (m_waitForWrite)
    m_waitForWrite();
}

void NamedStore::load() {
  const QByteArray bytes = m_data.readAll();
  const qint64 offset = loadFrames(bytes, m_data.path());
  if (offset < bytes.size()) {
    logger.warning(QStringLiteral("record store %1: damaged frame at offset %2, the last %3 bytes are dropped")
                       .arg(m_data.path())
                       .arg(offset)
                       .arg(bytes.size() - offset));
    // Cut off so that the next append follows the last whole frame. Left in place, the damage
    // would stop every later load before the frames written after it.
    m_data.resize(offset);
    m_writeOffset = offset;
  }
}

void NamedStore::loadReadOnly(const QString &data, const QString &compaction) {
  // A compaction renames its file over the data file in one step, so the data
  // file, while it exists, is whole; only an interrupted compaction leaves
  // the data in the compaction file alone.
  QString source = data;
  if (!QFile::exists(data)) {
    if (!QFile::exists(compaction))
      return; // never written: an empty store
    source = compaction;
  }
  StoreFile file(source);
  file.openReadOnly();
  const QByteArray bytes = file.readAll();
  file.close();
  m_writeOffset = loadFrames(bytes, source);
  m_damagedBytes = bytes.size() - m_writeOffset;
}

// Stops at the first damaged frame, even if whole ones follow, since the next start is known only
// from a sound length. An intact frame that cannot be read throws instead, so the store does not
// open and its tail is not cut off.
qint64 NamedStore::loadFrames(const QByteArray &bytes, const QString &path) {
  qint64 offset = 0;
  while (offset < bytes.size()) {
    std::optional<StoreFrame> frame;
    try {
      frame = FrameCodec::decode(bytes, offset, m_codecs);
    } catch (const StoreError &error) {
      throw StoreError(QStringLiteral("%1: %2").arg(path, error.message()));
    }
    if (!frame)
      break;
    // Read before the frame is moved into apply().
    const qint64 length = frame->length;
    apply(std::move(*frame), offset);
    offset += length;
  }
  return offset;
}

// Replays one frame. m_deletedCount counts the puts that a later frame made dead, not the deletion
// frames: put 5, put 5, delete 5 leaves no entry and a count of 2. Deleting an absent key changes
// nothing.
void NamedStore::apply(StoreFrame frame, qint64 offset) {
  const auto found = m_entries.find(frame.key);
  if (found != m_entries.end()) {
    ++m_deletedCount;
    if (!frame.value) {
      m_entries.erase(found);
      return;
    }
    found->second = Entry{std::move(*frame.value), offset, frame.length};
    return;
  }
  if (!frame.value)
    return;
  // Only a new key needs this, as a key already in the map raised m_lastKey when it was inserted.
  // A deletion does not lower it, so the next automatic key stays above the deleted one.
  if (frame.key.isInteger())
    m_lastKey = std::max<qint64>(m_lastKey, frame.key.toInteger());
  m_entries.emplace(std::move(frame.key), Entry{std::move(*frame.value), offset, frame.length});
}

QList<StoreValue> NamedStore::values() const {
  QList<StoreValue> result;
  result.reserve(static_cast<qsizetype>(m_entries.size()));
  for (const auto &[key, entry] : m_entries)
    result.append(entry.value);
  return result;
}

QList<StoreKey> NamedStore::keys() const {
  QList<StoreKey> result;
  result.reserve(static_cast<qsizetype>(m_entries.size()));
  for (const auto &[key, entry] : m_entries)
    result.append(key);
  return result;
}

// Call it after the queue has given the turn, not before: an earlier step may have closed the
// store or failed to reopen its file while this one waited.
void NamedStore::requireUsable() const {
  if (m_access == Access::readOnly)
    throw StoreError(QStringLiteral("%1: the store is open for reading only").arg(m_data.path()));
  if (m_closed)
    throw StoreError(QStringLiteral("%1: the store is closed").arg(m_data.path()));
  if (!m_broken.isEmpty())
    throw StoreError(m_broken);
}

QCoro::Task<int> NamedStore::clear() {
  const OperationQueue::Turn turn = co_await m_queue.enter();
  requireUsable();
  m_data.resize(0); // first, so a failure leaves memory as the file is
  // Counted before the map is emptied.
  const int count = size();
  m_entries.clear();
  m_deletedCount = 0;
  // The next append starts again at key 0.
  m_lastKey = -1;
  m_writeOffset = 0;
  co_return count;
}

// `starts` gets one element more than there are values, so the length of frame i is starts[i + 1]
// - starts[i]. Frames of 20 and 30 bytes give 0, 20, 50. The starts are relative to the buffer;
// append() adds m_writeOffset to them.
NamedStore::EncodedFrames NamedStore::encode(const QList<StoreValue> &values, qint64 firstKey) const {
  EncodedFrames encoded;
  encoded.bytes.reserve(kAppendBufferSize);
  encoded.keys.reserve(values.size());
  encoded.starts.reserve(values.size() + 1);
  for (qsizetype i = 0; i < values.size(); ++i) {
    encoded.keys.append(static_cast<quint32>(firstKey + i));
    encoded.starts.append(encoded.bytes.size());
    FrameCodec::encode(encoded.bytes, StoreKey::integer(encoded.keys.last()), &values[i], m_codecs);
  }
  encoded.starts.append(encoded.bytes.size());
  return encoded;
}

QCoro::Task<QList<quint32>> NamedStore::append(QList<StoreValue> values) {
  const OperationQueue::Turn turn = co_await m_queue.enter();
  requireUsable();
  if (values.isEmpty())
    co_return {};
  // The sum is the highest key this call will use: with m_lastKey 4 and three values the keys are
  // 5, 6 and 7, and 4 + 3 = 7.
  if (m_lastKey + values.size() > kMaxIntegerKey)
    throw StoreError(QStringLiteral("%1: no automatic keys are left").arg(m_data.path()));

  // Encoded before anything changes, so a value that no codec writes throws with file and memory
  // untouched.
  const EncodedFrames encoded = encode(values, m_lastKey + 1);
  const QByteArray &buffer = encoded.bytes;
  const QList<quint32> &keys = encoded.keys;
  const QList<qint64> &starts = encoded.starts;

  // Applied first and undone on failure, so memory always matches the file.
  const qint64 lastKey = m_lastKey;
  // Saved along with m_lastKey because the loop below may raise it before the write is known to
  // succeed.
  const qint64 deletedCount = m_deletedCount;
  std::vector<std::pair<StoreKey, std::optional<Entry>>> previous;
  previous.reserve(values.size());
  for (qsizetype i = 0; i < values.size(); ++i) {
    StoreKey key = StoreKey::integer(keys[i]);
    Entry entry{std::move(values[i]), m_writeOffset + starts[i], starts[i + 1] - starts[i]};
    const auto found = m_entries.find(key);
    if (found != m_entries.end()) {
      previous.emplace_back(key, std::move(found->second));
      found->second = std::move(entry);
      ++m_deletedCount;
    } else {
      previous.emplace_back(key, std::nullopt);
      m_entries.emplace(std::move(key), std::move(entry));
    }
  }
  m_lastKey += values.size();
  try {
    m_data.writeAt(m_writeOffset, buffer);
  } catch (const StoreError &) {
    for (auto it = previous.rbegin(); it != previous.rend(); ++it) {
      if (it->second)
        m_entries[it->first] = std::move(*it->second);
      else
        m_entries.erase(it->first);
    }
    m_lastKey = lastKey;
    m_deletedCount = deletedCount;
    throw;
  }
  // Moved only after the write succeeded, so after a failure the next append starts at the same
  // offset.
  m_writeOffset += buffer.size();
  // Runs last because compaction finds the frames through the entries' offsets, which now cover
  // the new ones as well. Its StoreErrors are logged, not passed on, so the caller still gets the
  // keys.
  compactIfWorthIt();
  co_return keys;
}

// Unlike append(), it leaves the entries alone until the new file is in place, so there is nothing
// to undo on failure. While it waits, values() still gives the old contents, and the turn it holds
// keeps queued steps away from the closed data file.
QCoro::Task<QList<quint32>> NamedStore::replace(QList<StoreValue> values) {
  OperationQueue::Turn turn = co_await m_queue.enter();
  requireUsable();
  if (values.size() - 1 > kMaxIntegerKey)
    throw StoreError(QStringLiteral("%1: no automatic keys are left").arg(m_data.path()));

  const EncodedFrames encoded = encode(values, 0);
  const QByteArray &buffer = encoded.bytes;
  const QList<quint32> &keys = encoded.keys;
  const QList<qint64> &starts = encoded.starts;

  // Closed while the file is swapped: Windows renames nothing over an open file.
  const std::weak_ptr<int> alive = m_lifetime;
  m_data.close();
  // Named, not made inside the co_await: see runOffLoop.
  QFuture<WholeWrite> writing = runOffLoop(
      [temporary = compactionPath(), data = m_data.path(), buffer] { return writeWhole(temporary, data, buffer); });
  // Holds its own copy of the future, so the destructor can block on the write even though the
  // coroutine is suspended.
  m_waitForWrite = [writing]() mutable { writing.waitForFinished(); };
  const WholeWrite written = co_await writing;
  // Checked before any member is used. `alive` is a local copy in the coroutine, so it can be
  // asked after the store is gone.
  if (alive.expired()) {
    turn.abandon(); // the store, and its queue, went while the file was written
    co_return keys;
  }
  m_waitForWrite = nullptr;
  try {
    // Reopened whether or not the rename worked: after a failed one the old file is still there
    // and the store stays usable.
    m_data.open();
  } catch (const StoreError &error) {
    // Makes requireUsable() refuse every later clear, append and replace, since there is no open
    // file to work on.
    m_broken = error.message();
    throw;
  }
  // Thrown only after the reopening, with the old entries still matching the old file.
  if (!written.renamed)
    throw StoreError(written.error);
  if (!written.error.isEmpty())
    logger.warning(QStringLiteral("record store: ") + written.error);

  m_entries.clear();
  for (qsizetype i = 0; i < values.size(); ++i)
    m_entries.emplace(StoreKey::integer(keys[i]), Entry{std::move(values[i]), starts[i], starts[i + 1] - starts[i]});
  m_lastKey = values.size() - 1;
  m_deletedCount = 0;
  // The file now holds this buffer and nothing else, so the frame starts serve as file offsets
  // unchanged.
  m_writeOffset = buffer.size();
  co_return keys;
}

QCoro::Task<> NamedStore::close() {
  // Set before waiting for the turn, so isClosing() is true while earlier steps still run.
  m_closing = true;
  const OperationQueue::Turn turn = co_await m_queue.enter();
  // A second close gets its turn after the first and ends here, so the callback runs once.
  if (m_closed)
    co_return;
  m_closed = true;
  m_data.close();
  // Released only after the data file is closed, so the next holder does not open a file still in
  // use here.
  m_lock.release();
  m_entries.clear();
  if (m_onClosed)
    m_onClosed(this);
}

// The turn is dropped as soon as it is given, which lets the next step go on. It skips
// requireUsable(), so it also works on a closed store.
QCoro::Task<> NamedStore::settled() { const OperationQueue::Turn turn = co_await m_queue.enter(); }

void NamedStore::compactIfWorthIt() {
  if (m_compacting || m_deletedCount <= kCompactMinDeleted)
    return;
  // With 1000 live entries, 150 dead frames give exactly 0.15 and are left, while 151 start a
  // compaction. With no live entries the division is skipped and more than 60 dead frames are
  // enough.
  if (!m_entries.empty() && double(m_deletedCount) / double(m_entries.size()) <= kCompactMinRatio)
    return;
  m_compacting = true;
  try {
    compact();
  } catch (const StoreError &error) {
    // The append itself is stored; the data file stays as it was.
    logger.warning(QStringLiteral("record store compaction failed: ") + error.message());
  }
  m_compacting = false;
}

// Copies the live frames byte for byte, without decoding them, into a second file and swaps it in.
// It runs without suspending, so the pointers into m_entries stay valid: nothing is inserted or
// erased meanwhile.
void NamedStore::compact() {
  std::vector<Entry *> live;
  live.reserve(m_entries.size());
  for (auto &[key, entry] : m_entries)
    live.push_back(&entry);
  // In file order, so the old file is read front to back and the frames keep their order.
  std::sort(live.begin(), live.end(), [](const Entry *a, const Entry *b) { return a->offset < b->offset; });

  const QString data = m_data.path();
  const QString compaction = compactionPath();
  StoreFile out(compaction);
  // The new offsets are kept aside until the swap has worked; on failure the entries must still
  // point into the old file.
  QList<qint64> offsets;
  offsets.reserve(static_cast<qsizetype>(live.size()));
  try {
    out.open(true);
    QByteArray buffer;
    buffer.reserve(kCopyBufferSize);
    qint64 written = 0;
    for (const Entry *entry : live) {
      const QByteArray frame = m_data.readAt(entry->offset, entry->length);
      if (frame.size() != entry->length)
        throw StoreError(
            QStringLiteral("%1: the file ends before the frame at offset %2").arg(data).arg(entry->offset));
      // With 63000 bytes buffered, a frame of 2000 would make 65000, so the buffer is written out
      // first. A frame larger than the limit is buffered alone and written whole.
      if (!buffer.isEmpty() && buffer.size() + frame.size() > kCopyBufferSize) {
        out.writeAt(written, buffer);
        written += buffer.size();
        buffer.clear();
      }
      // The frame's place in the new file: the bytes already written plus those waiting before it
      // in the buffer.
      offsets.append(written + buffer.size());
      buffer.append(frame);
    }
    if (!buffer.isEmpty())
      out.writeAt(written, buffer);
    out.sync();
    out.close();
  } catch (const StoreError &) {
    out.close();
    QFile::remove(compaction);
    throw;
  }

  m_data.close();
  QString renameError;
  const bool renamed = DurableFile::replace(compaction, data, &renameError);
  if (!renamed)
    QFile::remove(compaction);
  else
    DurableFile::syncFolder(QFileInfo(data).absolutePath());
  try {
    m_data.open();
  } catch (const StoreError &error) {
    m_broken = error.message();
    throw;
  }
  if (!renamed)
    throw StoreError(QStringLiteral("%1: cannot replace it with the compacted file: %2").arg(data, renameError));
  // Both lists were filled in the same sorted order, so index i means the same frame in each.
  for (size_t i = 0; i < live.size(); ++i)
    live[i]->offset = offsets[static_cast<qsizetype>(i)];
  m_writeOffset = m_data.size();
  m_deletedCount = 0;
}
