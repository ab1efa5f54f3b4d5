/*
 * Keeps decoded images in a list ordered by use, with a hash from key to list position and a
 * running byte total. A hit moves to the front, eviction takes from the back, and dropChanged
 * removes pictures whose file differs. List, hash and total must agree whenever the mutex is
 * released.
 */
#include "page/thumbnail_cache.h"

#include <QFileInfo>
#include <QMutexLocker>

#include <vector>

std::optional<QImage> ThumbnailCache::find(const Key &key) {
  const QMutexLocker lock(&m_mutex);
  const auto found = m_index.constFind(key);
  if (found == m_index.cend())
    return std::nullopt;
  // splice relinks the node without copying it, and the iterator stored in the index stays valid.
  m_entries.splice(m_entries.begin(), m_entries, found.value());
  return found.value()->image;
}

void ThumbnailCache::insert(const Key &key, const Stamp &stamp, const QImage &image) {
  const qsizetype cost = costOf(image);
  const QMutexLocker lock(&m_mutex);
  // The old picture goes first, so a null or oversized replacement leaves the key without one.
  if (const auto found = m_index.constFind(key); found != m_index.cend()) {
    m_bytes -= costOf(found.value()->image);
    m_entries.erase(found.value());
    m_index.erase(found);
  }
  if (image.isNull() || cost > m_budget)
    return;
  m_entries.push_front(Entry{key, stamp, image});
  m_index.insert(key, m_entries.begin());
  m_bytes += cost;
  evictOverBudget();
}

// The caller holds the lock. With a budget of 100, pictures of 40 and 40 plus a new 30 make 110;
// dropping the oldest leaves 70.
void ThumbnailCache::evictOverBudget() {
  while (m_bytes > m_budget && !m_entries.empty()) {
    const Entry &last = m_entries.back();
    // last refers into the list, so its cost and key are used before pop_back.
    m_bytes -= costOf(last.image);
    m_index.remove(last.key);
    m_entries.pop_back();
  }
}

void ThumbnailCache::dropChanged(const std::function<std::optional<Stamp>(const QString &)> &stampOf) {
  std::vector<std::pair<Key, Stamp>> kept;
  {
    const QMutexLocker lock(&m_mutex);
    kept.reserve(m_entries.size());
    for (const Entry &entry : m_entries)
      kept.emplace_back(entry.key, entry.stamp);
  }
  // The files are looked at without the lock: lookups go on meanwhile.
  QHash<QString, std::optional<Stamp>> now;
  for (const auto &[key, stamp] : kept) {
    // Asks once per path, however many sizes of it are kept.
    if (!now.contains(key.path))
      now.insert(key.path, stampOf(key.path));
  }
  const QMutexLocker lock(&m_mutex);
  for (const auto &[key, stamp] : kept) {
    const auto found = m_index.constFind(key);
    // An entry removed or replaced while the lock was free is left alone. A missing file has no
    // stamp, which equals none, so its picture goes.
    if (found == m_index.cend() || found.value()->stamp != stamp || now.value(key.path) == stamp)
      continue;
    m_bytes -= costOf(found.value()->image);
    m_entries.erase(found.value());
    m_index.erase(found);
  }
}

qsizetype ThumbnailCache::bytes() const {
  const QMutexLocker lock(&m_mutex);
  return m_bytes;
}

int ThumbnailCache::count() const {
  const QMutexLocker lock(&m_mutex);
  return int(m_entries.size());
}

std::optional<ThumbnailCache::Stamp> ThumbnailCache::stampOf(const QString &path) {
  const QFileInfo info(path);
  if (!info.isFile())
    return std::nullopt;
  return Stamp{info.lastModified().toMSecsSinceEpoch(), info.size()};
}
