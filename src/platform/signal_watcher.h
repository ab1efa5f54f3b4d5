#pragma once

#include <QObject>

// Turns SIGINT and SIGTERM (Ctrl+C, Ctrl+Break on Windows) into a signal on
// the event loop, where it is safe to act on.
class SignalWatcher final : public QObject {
  Q_OBJECT
public:
  explicit SignalWatcher(QObject *parent = nullptr);
  ~SignalWatcher() override;

Q_SIGNALS:
  void interrupted();
};
