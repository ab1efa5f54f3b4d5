#include "provider/progress_notifier.h"

void ProgressNotifier::setProgress(const QString &id, double progress) {
  IdMap<double> next = m_state;
  putIn(next, id, progress);
  m_state = std::move(next);
  Q_EMIT changed(m_state, getTotalProgress());
}

void ProgressNotifier::reset() {
  m_state = {};
  Q_EMIT changed(m_state, 0);
}

double ProgressNotifier::getTotalProgress() const {
  if (m_state.isEmpty())
    return 0;
  double sum = 0;
  for (const auto &entry : m_state)
    sum += entry.second;
  return sum / double(m_state.size());
}
