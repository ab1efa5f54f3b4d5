#include "net/https_server.h"

#include "net/https_connection.h"
#include "net/native_socket.h"
#include "net/tls_stream.h"
#include "utils/logger.h"

#include <QPointer>
#include <QTimer>

#include <stdexcept>

namespace {

[[noreturn]] void fail(const QString &message) { throw std::runtime_error(message.toStdString()); }

// IPv4 in dotted form also when it came as an IPv6-mapped address, so one
// host counts as one address.
QString addressText(const QHostAddress &address) {
  bool isIpv4 = false;
  const quint32 ipv4 = address.toIPv4Address(&isIpv4);
  return isIpv4 ? QHostAddress(ipv4).toString() : address.toString();
}

} // namespace

void TlsListener::incomingConnection(qintptr socketDescriptor) {
  if (++m_acceptedThisTurn == kAcceptsPerTurn) {
    // QTcpServer stops accepting once "enough" connections are pending;
    // pretending so for the rest of this turn hands the loop back.
    const int pending = maxPendingConnections();
    setMaxPendingConnections(0);
    QTimer::singleShot(0, this, [this, pending] {
      m_acceptedThisTurn = 0;
      setMaxPendingConnections(pending);
      resumeAccepting();
    });
  }
  Q_EMIT accepted(socketDescriptor);
}

HttpsServer::HttpsServer(HttpRouter router, ServerLimits limits, QObject *parent)
    : QObject(parent), m_router(std::make_shared<const HttpRouter>(std::move(router))), m_limits(limits) {
  m_clock.start();
  connect(&m_server, &TlsListener::accepted, this, &HttpsServer::onAccepted);
  // Out of descriptors (or another refusal by the kernel), QTcpServer stops
  // accepting for good; try again shortly instead.
  connect(&m_server, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
    logRefusal(QStringLiteral("new connections"), m_server.errorString());
    QTimer::singleShot(kAcceptRetryMs, this, [this] {
      if (m_server.isListening())
        m_server.resumeAccepting();
    });
  });
}

HttpsServer::~HttpsServer() { close(); }

void HttpsServer::listen(const QHostAddress &address, quint16 port, const SecurityContextResult &identity) {
  try {
    checkSecurityContext(identity);
    m_tls = TlsContext::server(identity.certificatePem, identity.privateKeyPem);
  } catch (const std::exception &error) {
    fail(QStringLiteral("HTTPS server: unusable TLS identity: %1").arg(QString::fromUtf8(error.what())));
  }
  m_server.setListenBacklogSize(kListenBacklog);
  if (!m_server.listen(address, port))
    fail(QStringLiteral("HTTPS server: cannot listen on %1 port %2: %3")
             .arg(address.toString())
             .arg(port)
             .arg(m_server.errorString()));
}

void HttpsServer::close() {
  m_server.close();
  const std::map<quint64, Slot> slots = std::exchange(m_slots, {});
  m_perAddress.clear();
  for (const auto &[id, slot] : slots) {
    if (slot.handshake) {
      slot.handshake->disconnect(this);
      slot.handshake->abort();
      slot.handshake->deleteLater();
    }
    if (slot.connection) {
      slot.connection->disconnect(this);
      slot.connection->abort();
    }
  }
  if (std::exchange(m_connectionCount, 0) > 0)
    Q_EMIT connectionCountChanged(0);
}

void HttpsServer::onAccepted(qintptr socketDescriptor) {
  const QString address = addressText(native_socket::peerAddress(socketDescriptor));
  const int held = m_perAddress.value(address);
  if (held >= m_limits.maxConnectionsPerAddress) {
    logRefusal(address, QStringLiteral("holds %1 connections, refusing another").arg(held));
    native_socket::close(socketDescriptor);
    return;
  }
  if (int(m_slots.size()) >= m_limits.maxConnections && !evictFor(address)) {
    logRefusal(address, QStringLiteral("%1 connections open, refusing one more").arg(m_slots.size()));
    native_socket::close(socketDescriptor);
    return;
  }

  const quint64 id = ++m_nextSlot;
  auto *stream = new TlsStream(socketDescriptor, m_tls, this);
  m_slots[id] = Slot{address, stream, nullptr};
  ++m_perAddress[address];
  // One deadline for the handshake and the first request's head, counted
  // from now: a peer that trickles bytes cannot stretch it.
  const QDeadlineTimer headDeadline(m_limits.headTimeout);
  auto *timer = new QTimer(stream);
  timer->setSingleShot(true);
  connect(timer, &QTimer::timeout, stream, &TlsStream::abort);
  timer->start(m_limits.headTimeout);
  connect(stream, &TlsStream::encrypted, this, [this, id, timer, headDeadline] {
    delete timer;
    onEncrypted(id, headDeadline);
  });
  connect(stream, &TlsStream::disconnected, this, [this, id, stream, address] {
    const QString reason = stream->errorString();
    logRefusal(address, QStringLiteral("failed its TLS handshake: ") +
                            (reason.isEmpty() ? QStringLiteral("closed or timed out") : reason));
    stream->deleteLater();
    release(id);
  });
}

void HttpsServer::onEncrypted(quint64 id, QDeadlineTimer headDeadline) {
  const auto found = m_slots.find(id);
  if (found == m_slots.end())
    return;
  TlsStream *stream = std::exchange(found->second.handshake, nullptr);
  stream->disconnect(this);
  auto *connection = new HttpsConnection(stream, m_router, m_limits, headDeadline);
  found->second.connection = connection;
  ++m_connectionCount;
  connect(connection, &HttpsConnection::closed, this, [this, id] {
    release(id);
    --m_connectionCount;
    Q_EMIT connectionCountChanged(m_connectionCount);
  });
  Q_EMIT connectionCountChanged(m_connectionCount);
  connection->start();
}

// Frees one place for a connection from `address`: the oldest connection not
// inside a request, of the address that holds the most, as long as that is
// more than `address` holds. False when there is none to take.
bool HttpsServer::evictFor(const QString &address) {
  const int held = m_perAddress.value(address);
  quint64 victim = 0;
  int victimHolds = held;
  for (const auto &[id, slot] : m_slots) {
    if (slot.connection && slot.connection->isInsideRequest())
      continue;
    const int holds = m_perAddress.value(slot.address);
    if (holds > victimHolds) {
      victim = id;
      victimHolds = holds;
    }
  }
  if (victim == 0)
    return false;
  const Slot slot = m_slots.at(victim);
  logRefusal(slot.address,
             QStringLiteral("holds %1 connections, closing its oldest idle one for %2").arg(victimHolds).arg(address));
  if (slot.handshake) {
    slot.handshake->disconnect(this);
    slot.handshake->abort();
    slot.handshake->deleteLater();
    release(victim);
  } else {
    slot.connection->abort(); // its `closed` releases the place
  }
  return true;
}

void HttpsServer::release(quint64 id) {
  const auto found = m_slots.find(id);
  if (found == m_slots.end())
    return;
  const QString address = found->second.address;
  m_slots.erase(found);
  const auto count = m_perAddress.find(address);
  if (count != m_perAddress.end() && --*count <= 0)
    m_perAddress.erase(count);
}

void HttpsServer::logRefusal(const QString &address, const QString &what) {
  const qint64 now = m_clock.elapsed();
  const auto last = m_lastRefusalLogged.constFind(address);
  if (last != m_lastRefusalLogged.constEnd() && now - *last < kRefusalLogIntervalMs) {
    ++m_refusalsUnlogged[address];
    return;
  }
  if (m_lastRefusalLogged.size() >= kMaxRememberedAddresses) {
    // Lines older than the interval no longer hold anything back.
    m_lastRefusalLogged.removeIf([now](const auto &entry) { return now - entry.value() >= kRefusalLogIntervalMs; });
    if (m_lastRefusalLogged.size() >= kMaxRememberedAddresses)
      m_lastRefusalLogged.clear(); // that many addresses at once: the bound wins over the interval
    m_refusalsUnlogged.removeIf([this](const auto &entry) { return !m_lastRefusalLogged.contains(entry.key()); });
  }
  const int unlogged = m_refusalsUnlogged.take(address);
  QString line = QStringLiteral("HTTPS server: %1 %2").arg(address, what);
  if (unlogged > 0)
    line += QStringLiteral(" (%1 more not logged)").arg(unlogged);
  logger.warning(line);
  m_lastRefusalLogged.insert(address, now);
}
