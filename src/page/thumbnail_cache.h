#pragma once

#include <QDateTime>
#include <QHash>
#include <QImage>
#include <QMutex>
#include <QString>

#include <functional>
#include <list>
#include <optional>

// The decoded thumbnails, within a fixed memory budget: the least recently
// used go first. One picture per path and size (side and corner radius); it
// remembers the file's modification time and size when decoded, so a file
// that changed is decoded again. Thread-safe: the image reader's thread
// looks up, the decoding workers insert.
class ThumbnailCache final {
public:
  // What the file was when its picture was made.
  struct Stamp {
    qint64 modified = 0; // ms since the epoch
    qint64 size = -1;
    bool operator==(const Stamp &) const = default;
  };
  struct Key {
    QString path;
    int side = 0;
    int radius = 0;
    bool operator==(const Key &) const = default;
    friend size_t qHash(const Key &key, size_t seed = 0) { return qHashMulti(seed, key.path, key.side, key.radius); }
  };

  // Room for thousands of thumbnails of the sizes drawn.
  static constexpr qsizetype kDefaultBudgetBytes = 64 * 1024 * 1024;

  explicit ThumbnailCache(qsizetype budgetBytes = kDefaultBudgetBytes) : m_budget(budgetBytes) {}

  // The picture, now the most recently used one; none when not kept.
  std::optional<QImage> find(const Key &key);
  // Keeps `image` (replacing an older one of the key), then drops the least
  // recently used until within the budget. One larger than the budget is not kept.
  void insert(const Key &key, const Stamp &stamp, const QImage &image);
  // Drops the pictures whose file is no longer what `stampOf` says it is now
  // (a missing file has no stamp); `stampOf` runs without the lock held.
  void dropChanged(const std::function<std::optional<Stamp>(const QString &path)> &stampOf);

  qsizetype bytes() const;
  int count() const;
  qsizetype budget() const { return m_budget; }

  // The file's stamp now; none when it is not a file.
  static std::optional<Stamp> stampOf(const QString &path);

private:
  struct Entry {
    Key key;
    Stamp stamp;
    QImage image;
  };
  using Entries = std::list<Entry>;

  static qsizetype costOf(const QImage &image) { return image.sizeInBytes(); }
  void evictOverBudget();

  const qsizetype m_budget;
  mutable QMutex m_mutex;
  // Most recently used first.
  Entries m_entries;
  QHash<Key, Entries::iterator> m_index;
  qsizetype m_bytes = 0;
};
