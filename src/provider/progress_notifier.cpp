/*
 * Keeps the entry list, an index from id to list position and a running sum in step, so changing
 * one item or taking the mean costs the same however many items there are. Entries are written
 * through put, and the public setters emit once afterwards.
 */
#include "provider/progress_notifier.h"

std::optional<double> ProgressNotifier::progressOf(const QString &id) const {
  const auto found = m_index.constFind(id);
  if (found == m_index.cend())
    return std::nullopt;
  return m_state.at(*found).second;
}

void ProgressNotifier::put(const QString &id, double progress) {
  const auto found = m_index.constFind(id);
  if (found == m_index.cend()) {
    // The size before the append is the new entry's position: the first id gets 0.
    m_index.insert(id, m_state.size());
    m_state.append({id, progress});
    m_sum += progress;
    return;
  }
  double &stored = m_state[*found].second;
  // Only the difference is added: going from 0.25 to 0.75 raises the sum by 0.5.
  m_sum += progress - stored;
  stored = progress;
}

void ProgressNotifier::setProgress(const QString &id, double progress) {
  put(id, progress);
  Q_EMIT changed(m_state, getTotalProgress());
}

void ProgressNotifier::setProgressAll(const QStringList &ids, double progress) {
  m_state.reserve(m_state.size() + ids.size());
  for (const QString &id : ids)
    put(id, progress);
  Q_EMIT changed(m_state, getTotalProgress());
}

void ProgressNotifier::reset() {
  m_state = {};
  m_index.clear();
  m_sum = 0;
  Q_EMIT changed(m_state, 0);
}

double ProgressNotifier::getTotalProgress() const {
  if (m_state.isEmpty())
    return 0;
  // The running sum drifts by rounding; a mean outside 0..1 would be nonsense.
  return qBound(0.0, m_sum / double(m_state.size()), 1.0);
}
