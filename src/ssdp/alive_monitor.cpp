#include "ssdp/alive_monitor.h"

#include "ssdp/alive_monitor_server.h"
#include "utils/logger.h"

#include <QTcpSocket>
#include <QTimer>

#include <coroutine>
#include <memory>

namespace {

// Suspends until a connection attempt settles: connected, failed, aborted or
// the socket destroyed. The resume is queued so that the coroutine never
// runs on inside one of the socket's own signals.
class ConnectSettled final {
public:
  explicit ConnectSettled(QTcpSocket *socket) : m_socket(socket) {}

  bool await_ready() const {
    return !m_socket || m_socket->state() == QAbstractSocket::ConnectedState ||
           m_socket->state() == QAbstractSocket::UnconnectedState;
  }

  void await_suspend(std::coroutine_handle<> handle) {
    auto connections = std::make_shared<QList<QMetaObject::Connection>>();
    auto settled = std::make_shared<bool>(false);
    auto finish = [connections, settled, handle] {
      if (*settled)
        return;
      *settled = true;
      for (const QMetaObject::Connection &connection : std::as_const(*connections))
        QObject::disconnect(connection);
      QTimer::singleShot(0, [handle] { handle.resume(); });
    };
    QTcpSocket *socket = m_socket;
    connections->append(
        QObject::connect(socket, &QAbstractSocket::stateChanged, [finish](QAbstractSocket::SocketState state) {
          if (state == QAbstractSocket::ConnectedState || state == QAbstractSocket::UnconnectedState)
            finish();
        }));
    connections->append(QObject::connect(socket, &QObject::destroyed, finish));
  }

  void await_resume() const {}

private:
  QPointer<QTcpSocket> m_socket;
};

} // namespace

AliveMonitor::AliveMonitor(QString realIp, quint16 port, LeaveCallback onLeave, QObject *parent,
                           std::chrono::milliseconds connectTimeout)
    : QObject(parent), m_realIp(std::move(realIp)), m_port(port), m_connectTimeout(connectTimeout),
      m_onLeave(std::move(onLeave)) {}

AliveMonitor::~AliveMonitor() { release(); }

bool AliveMonitor::isConnected() const { return m_socket && m_socket->state() == QAbstractSocket::ConnectedState; }

QCoro::Task<bool> AliveMonitor::start() {
  QPointer<AliveMonitor> self(this);
  logger.info(QStringLiteral("alive monitor connecting ") + m_realIp);
  release();
  m_established = false;
  m_ended = false;
  auto *socket = new QTcpSocket();
  m_socket = socket;

  // Listening starts before connecting: a peer that hangs up right after
  // accepting must still count as a departure.
  m_connections.append(connect(socket, &QTcpSocket::connected, this, [this] { m_established = true; }));
  m_connections.append(connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
    const QByteArray chunk = socket->readAll();
    logger.info(QStringLiteral("alive monitor event --> ") + socket->peerAddress().toString() +
                QStringLiteral(" data:") + QString::fromUtf8(chunk));
  }));
  m_connections.append(connect(socket, &QTcpSocket::errorOccurred, this, [this, socket] {
    // A failed attempt is reported once the connect settles.
    if (!m_established)
      return;
    logger.info(QStringLiteral("alive monitor socket onError, ") + m_realIp + QStringLiteral(" err ") +
                socket->errorString());
    // A reset can close the socket without a disconnected signal.
    if (socket->state() == QAbstractSocket::UnconnectedState)
      onEnded();
  }));
  m_connections.append(connect(socket, &QTcpSocket::disconnected, this, [this] { onEnded(); }));

  // Aborting sets the socket unconnected, which settles the wait below.
  QTimer giveUp;
  giveUp.setSingleShot(true);
  connect(&giveUp, &QTimer::timeout, socket, [socket] {
    if (socket->state() != QAbstractSocket::ConnectedState) {
      socket->setProperty("timedOut", true);
      socket->abort();
    }
  });
  giveUp.start(m_connectTimeout);
  socket->connectToHost(m_realIp, m_port);
  co_await ConnectSettled(socket);
  giveUp.stop();
  if (!self || m_socket != socket)
    co_return false; // stopped, or restarted, while connecting

  if (!m_established) {
    const QString why =
        socket->property("timedOut").toBool() ? QStringLiteral("no answer in time") : socket->errorString();
    logger.info(QStringLiteral("alive monitor connect failed, ") + m_realIp + QStringLiteral(" err ") + why);
    release();
    co_return false;
  }
  socket->write(AliveMonitorServer::kGreeting);
  socket->flush();
  co_return true;
}

QCoro::Task<> AliveMonitor::stop() {
  logger.info(QStringLiteral("alive monitor stop ") + m_realIp);
  release();
  co_return;
}

void AliveMonitor::onEnded() {
  if (m_ended || !m_established)
    return;
  m_ended = true;
  // The callback may destroy this object: nothing here is touched after it.
  const LeaveCallback onLeave = m_onLeave;
  const QString address = m_realIp;
  if (onLeave)
    onLeave(address);
}

void AliveMonitor::release() {
  // Connections go first, so the close below is not taken for a departure.
  for (const QMetaObject::Connection &connection : std::as_const(m_connections))
    disconnect(connection);
  m_connections.clear();
  if (QTcpSocket *socket = m_socket) {
    m_socket = nullptr;
    socket->abort();
    socket->deleteLater();
  }
}
