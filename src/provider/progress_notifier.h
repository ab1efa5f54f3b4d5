#pragma once

#include "model/id_map.h"

#include <QObject>

// Progress 0..1 per item id, shared by the receive and the send session;
// whichever resets it last owns it.
class ProgressNotifier final : public QObject {
  Q_OBJECT
public:
  using QObject::QObject;

  const IdMap<double> &state() const { return m_state; }
  void setProgress(const QString &id, double progress);
  void reset();
  // The mean of all entries; 0 when there are none.
  double getTotalProgress() const;

Q_SIGNALS:
  void changed(const IdMap<double> &progress, double total);

private:
  IdMap<double> m_state;
};
