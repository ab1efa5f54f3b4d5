#pragma once

#include <QObject>

// Shared (std::shared_ptr) by any number of requests; cancelling aborts every
// one of them still running or waiting. Cancelling is final.
class CancelToken final : public QObject {
  Q_OBJECT

public:
  explicit CancelToken(QObject *parent = nullptr);

  // Idempotent: only the first call emits cancelled().
  void cancel();
  bool isCancelled() const { return m_cancelled; }

Q_SIGNALS:
  void cancelled();

private:
  bool m_cancelled = false;
};
