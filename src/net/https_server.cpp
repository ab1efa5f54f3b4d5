#include "net/https_server.h"

#include "net/https_connection.h"
#include "net/native_socket.h"
#include "net/tls_stream.h"
#include "utils/logger.h"

#include <QTimer>

#include <stdexcept>

namespace {

[[noreturn]] void fail(const QString &message) { throw std::runtime_error(message.toStdString()); }

} // namespace

HttpsServer::HttpsServer(HttpRouter router, ServerLimits limits, QObject *parent)
    : QObject(parent), m_router(std::make_shared<const HttpRouter>(std::move(router))), m_limits(limits) {
  connect(&m_server, &TlsListener::accepted, this, &HttpsServer::onAccepted);
}

HttpsServer::~HttpsServer() { close(); }

void HttpsServer::listen(const QHostAddress &address, quint16 port, const SecurityContextResult &identity) {
  try {
    checkSecurityContext(identity);
    m_tls = TlsContext::server(identity.certificatePem, identity.privateKeyPem);
  } catch (const std::exception &error) {
    fail(QStringLiteral("HTTPS server: unusable TLS identity: %1").arg(QString::fromUtf8(error.what())));
  }
  if (!m_server.listen(address, port))
    fail(QStringLiteral("HTTPS server: cannot listen on %1 port %2: %3")
             .arg(address.toString())
             .arg(port)
             .arg(m_server.errorString()));
}

void HttpsServer::close() {
  m_server.close();
  for (TlsStream *stream : std::exchange(m_handshaking, {})) {
    stream->disconnect(this);
    stream->abort();
    stream->deleteLater();
  }
  const QList<HttpsConnection *> connections = std::exchange(m_connections, {});
  for (HttpsConnection *connection : connections) {
    connection->disconnect(this);
    connection->abort();
  }
  if (!connections.isEmpty())
    Q_EMIT connectionCountChanged(0);
}

void HttpsServer::onAccepted(qintptr socketDescriptor) {
  if (m_connections.size() + m_handshaking.size() >= m_limits.maxConnections) {
    logger.warning(QStringLiteral("HTTPS server: %1 connections open, refusing %2")
                       .arg(m_connections.size() + m_handshaking.size())
                       .arg(native_socket::peerAddress(socketDescriptor).toString()));
    native_socket::close(socketDescriptor);
    return;
  }
  auto *stream = new TlsStream(socketDescriptor, m_tls, this);
  m_handshaking.append(stream);
  // A peer that never finishes its handshake is dropped like an idle one.
  auto *timer = new QTimer(stream);
  timer->setSingleShot(true);
  connect(timer, &QTimer::timeout, stream, &TlsStream::abort);
  timer->start(m_limits.idleTimeout);
  connect(stream, &TlsStream::encrypted, this, [this, stream, timer] {
    timer->stop();
    onEncrypted(stream);
  });
  connect(stream, &TlsStream::disconnected, this, [this, stream] {
    if (m_handshaking.removeOne(stream))
      stream->deleteLater();
  });
}

void HttpsServer::onEncrypted(TlsStream *stream) {
  m_handshaking.removeOne(stream);
  stream->disconnect(this);
  auto *connection = new HttpsConnection(stream, m_router, m_limits);
  m_connections.append(connection);
  connect(connection, &HttpsConnection::closed, this, [this, connection] { forget(connection); });
  Q_EMIT connectionCountChanged(connectionCount());
  connection->start();
}

void HttpsServer::forget(HttpsConnection *connection) {
  if (m_connections.removeOne(connection))
    Q_EMIT connectionCountChanged(connectionCount());
}
