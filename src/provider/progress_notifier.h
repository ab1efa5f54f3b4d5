#pragma once

#include "model/id_map.h"

#include <QHash>
#include <QObject>
#include <QStringList>

#include <optional>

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
