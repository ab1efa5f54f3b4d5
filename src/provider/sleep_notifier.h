#pragma once

#include <QObject>

// True while the window is hidden in the tray: discovery then pauses. The
// window sets it; headless instances never sleep.
class SleepNotifier final : public QObject {
  Q_OBJECT
public:
  using QObject::QObject;

  bool state() const { return m_sleeping; }
  void set(bool sleeping) {
    if (sleeping == m_sleeping)
      return;
    m_sleeping = sleeping;
    Q_EMIT changed(m_sleeping);
  }

Q_SIGNALS:
  void changed(bool sleeping);

private:
  bool m_sleeping = false;
};
