/*
 * Accepts presence links on a TCP port, greets each one and logs what it sends. start publishes a
 * listener in m_listener only once it is bound, and stop clears that pointer again, so the pointer
 * tells the other methods whether the server runs. Accepted sockets are handed from the listener
 * to this object and then delete themselves when their link ends. An accept error leads through a
 * queued restart to a fresh listener.
 */
#include "ssdp/alive_monitor_server.h"

#include "utils/logger.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

AliveMonitorServer::AliveMonitorServer(quint16 port, QObject *parent) : QObject(parent), m_port(port) {}

AliveMonitorServer::~AliveMonitorServer() = default;

bool AliveMonitorServer::isListening() const { return m_listener && m_listener->isListening(); }

QCoro::Task<bool> AliveMonitorServer::start() {
  // A repeated start keeps the present listener and reports success.
  if (isListening())
    co_return true;
  auto *listener = new QTcpServer(this);
  if (!listener->listen(QHostAddress(QHostAddress::AnyIPv4), m_port)) {
    logger.info(QStringLiteral("alive monitor server : bind failed, port ") + QString::number(m_port) +
                QStringLiteral(" err ") + listener->errorString());
    delete listener;
    co_return false;
  }
  m_listener = listener;
  connect(listener, &QTcpServer::newConnection, this, &AliveMonitorServer::acceptPending);
  connect(listener, &QTcpServer::acceptError, this, &AliveMonitorServer::onListenerError);
  co_return true;
}

QCoro::Task<> AliveMonitorServer::stop() {
  logger.info(QStringLiteral("alive monitor server : stop"));
  if (QTcpServer *listener = m_listener) {
    // Cleared before the close, so isListening is false at once and an acceptPending loop that is
    // still running ends.
    m_listener = nullptr;
    listener->disconnect(this);
    listener->close();
    // May run inside one of its own signals.
    listener->deleteLater();
  }
  co_return;
}

QCoro::Task<bool> AliveMonitorServer::restart() {
  // The object may be gone once stop has finished, and start would use its members.
  QPointer<AliveMonitorServer> self(this);
  co_await stop();
  if (!self)
    co_return false;
  co_return co_await start();
}

void AliveMonitorServer::acceptPending() {
  while (m_listener && m_listener->hasPendingConnections()) {
    QTcpSocket *socket = m_listener->nextPendingConnection();
    // Links outlive a stop or restart of the listener: only the peer or
    // the end of this object closes them.
    socket->setParent(this);
    serve(socket);
  }
}

void AliveMonitorServer::serve(QTcpSocket *socket) {
  const QString peer = socket->peerAddress().toString();
  connect(socket, &QTcpSocket::readyRead, socket, [socket, peer] {
    const QByteArray chunk = socket->readAll();
    logger.info(QStringLiteral("alive monitor server event --> ") + peer + QStringLiteral(" data:") +
                QString::fromUtf8(chunk));
  });
  connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  // A reset may leave the socket closed without a disconnected signal.
  connect(socket, &QTcpSocket::errorOccurred, socket, [socket] {
    if (socket->state() == QAbstractSocket::UnconnectedState)
      socket->deleteLater();
  });
  socket->write(kGreeting);
  socket->flush();
}

void AliveMonitorServer::onListenerError() {
  if (!m_listener)
    return;
  logger.info(QStringLiteral("alive monitor server : error ") + m_listener->errorString());
  // Qt stops accepting after a lasting accept error, so the listener is done.
  logger.info(QStringLiteral("alive monitor server : done"));
  // Queued so that the listener is not replaced inside its own error signal; with this as context,
  // the call is dropped if the object is destroyed first.
  QTimer::singleShot(0, this, [this] { restart(); });
}
