#pragma once

#include "model/file_type.h"
#include "model/id_map.h"

#include <QHash>
#include <QObject>
#include <QStringList>

#include <cmath>
#include <optional>
#include <utility>

// Progress 0..1 per item id, shared by the receive and the send session;
// whichever resets it last owns it. A session may hold many thousand items:
// one item's change costs constant time, and a whole session's ids are set
// with one call and one `changed`.
class ProgressNotifier final : public QObject {
  Q_OBJECT
public:
  using QObject::QObject;

  const IdMap<double> &state() const { return m_state; }
  // The progress of one item; none when it has no entry.
  std::optional<double> progressOf(const QString &id) const;
  void setProgress(const QString &id, double progress);
  // Sets every id to `progress` and notifies once.
  void setProgressAll(const QStringList &ids, double progress);
  void reset();
  // The mean of all entries; 0 when there are none.
  double getTotalProgress() const;
  // Bytes moved and bytes to move of a session's items (anything with a
  // `file.size` and a `status`): finished items whole, skipped ones not at
  // all, the others by their progress in `progress` (none: nothing yet).
  template <typename Item>
  static std::pair<qint64, qint64> bytesOf(const IdMap<Item> &items, const ProgressNotifier *progress) {
    qint64 done = 0;
    qint64 total = 0;
    for (const auto &[id, item] : items) {
      if (item.status == FileStatus::skipped)
        continue;
      total += item.file.size;
      if (item.status == FileStatus::finished) {
        done += item.file.size;
      } else if (progress) {
        if (const std::optional<double> fraction = progress->progressOf(id))
          done += std::llround(*fraction * double(item.file.size));
      }
    }
    return {qMin(done, total), total};
  }
  template <typename Item> std::pair<qint64, qint64> bytesOf(const IdMap<Item> &items) const {
    return bytesOf(items, this);
  }

Q_SIGNALS:
  void changed(const IdMap<double> &progress, double total);

private:
  // Stores without notifying.
  void put(const QString &id, double progress);

  IdMap<double> m_state;
  // Position of each id in m_state.
  QHash<QString, qsizetype> m_index;
  double m_sum = 0;
};
