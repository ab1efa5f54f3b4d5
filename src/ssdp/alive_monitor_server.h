#pragma once

#include "config/utils.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

class QTcpServer;
class QTcpSocket;

// The listening side of the presence links: peers keep one TCP connection
// open to this port so that each notices at once when the other goes away.
// Nothing but a greeting travels on a link; what arrives is only logged.
class AliveMonitorServer final : public QObject {
  Q_OBJECT
public:
  static constexpr quint16 kDefaultPort = Utils::kAlivePort;
  // Written once on every accepted connection.
  static constexpr char kGreeting[] = "tick";

  explicit AliveMonitorServer(quint16 port = kDefaultPort, QObject *parent = nullptr);
  ~AliveMonitorServer() override;

  // Binds 0.0.0.0:port and serves links; false (and logged) when the port
  // cannot be bound, in which case the program simply runs without it.
  QCoro::Task<bool> start();
  // Closes the listening socket; links accepted so far stay open until the
  // peer closes them or this object goes away.
  QCoro::Task<> stop();
  QCoro::Task<bool> restart();

  bool isListening() const;
  quint16 port() const { return m_port; }

private:
  void acceptPending();
  void serve(QTcpSocket *socket);
  void onListenerError();

  quint16 m_port;
  // None while stopped.
  QPointer<QTcpServer> m_listener;
};
