#pragma once

#include <QCoroTask>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>

class QTcpSocket;

// One presence link: a TCP connection to a peer's liveness port that stays
// open as long as both sides run. Its end means the peer may have gone.
class AliveMonitor final : public QObject {
  Q_OBJECT
public:
  using LeaveCallback = std::function<void(QString)>;

  // An address that never answers must not hold a place for long.
  static constexpr std::chrono::milliseconds kConnectTimeout{5000};

  // `onLeave` gets `realIp` once, when an established link ends on its own.
  AliveMonitor(QString realIp, quint16 port, LeaveCallback onLeave, QObject *parent = nullptr,
               std::chrono::milliseconds connectTimeout = kConnectTimeout);
  ~AliveMonitor() override;

  // Connects (giving up after the connect time-out) and greets the peer;
  // false when the connection cannot be made or the link is stopped first.
  QCoro::Task<bool> start();
  // Closes the link without reporting it as a departure.
  QCoro::Task<> stop();

  const QString &realIp() const { return m_realIp; }
  quint16 port() const { return m_port; }
  bool isConnected() const;

private:
  void onEnded();
  void release();

  QString m_realIp;
  quint16 m_port;
  std::chrono::milliseconds m_connectTimeout;
  LeaveCallback m_onLeave;
  // Not a child: it may be released from inside one of its own signals.
  QPointer<QTcpSocket> m_socket;
  QList<QMetaObject::Connection> m_connections;
  bool m_established = false;
  bool m_ended = false;
};
