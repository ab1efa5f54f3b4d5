#include "net/https_server.h"

#include "net/https_connection.h"
#include "utils/logger.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>

#include <stdexcept>

namespace {

[[noreturn]] void fail(const QString &message) { throw std::runtime_error(message.toStdString()); }

} // namespace

HttpsServer::HttpsServer(HttpRouter router, ServerLimits limits, QObject *parent)
    : QObject(parent), m_router(std::make_shared<const HttpRouter>(std::move(router))), m_limits(limits) {
  connect(&m_server, &QSslServer::pendingConnectionAvailable, this, &HttpsServer::acceptPending);
}

HttpsServer::~HttpsServer() { close(); }

void HttpsServer::listen(const QHostAddress &address, quint16 port, const SecurityContextResult &identity) {
  if (!QSslSocket::supportsSsl())
    fail(QStringLiteral("HTTPS server: TLS is not available (%1)").arg(QSslSocket::activeBackend()));
  try {
    checkSecurityContext(identity);
  } catch (const std::exception &error) {
    fail(QStringLiteral("HTTPS server: unusable TLS identity: %1").arg(QString::fromUtf8(error.what())));
  }
  const QSslCertificate certificate(identity.certificatePem, QSsl::Pem);
  const QSslKey key(identity.privateKeyPem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
  if (certificate.isNull() || key.isNull())
    fail(QStringLiteral("HTTPS server: Qt cannot load the TLS identity"));

  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  // Peers present no certificates and none are checked, so no roots are trusted.
  configuration.setCaCertificates({});
  configuration.setLocalCertificate(certificate);
  configuration.setPrivateKey(key);
  configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
  m_server.setSslConfiguration(configuration);
  m_server.setHandshakeTimeout(int(m_limits.idleTimeout.count()));

  if (!m_server.listen(address, port))
    fail(QStringLiteral("HTTPS server: cannot listen on %1 port %2: %3")
             .arg(address.toString())
             .arg(port)
             .arg(m_server.errorString()));
}

void HttpsServer::close() {
  m_server.close();
  const QList<HttpsConnection *> connections = std::exchange(m_connections, {});
  for (HttpsConnection *connection : connections) {
    connection->disconnect(this);
    connection->abort();
  }
  if (!connections.isEmpty())
    Q_EMIT connectionCountChanged(0);
}

void HttpsServer::acceptPending() {
  while (m_server.hasPendingConnections()) {
    auto *socket = qobject_cast<QSslSocket *>(m_server.nextPendingConnection());
    if (!socket)
      continue;
    if (m_connections.size() >= m_limits.maxConnections) {
      logger.warning(QStringLiteral("HTTPS server: %1 connections open, refusing %2")
                         .arg(m_connections.size())
                         .arg(socket->peerAddress().toString()));
      socket->abort();
      socket->deleteLater();
      continue;
    }
    auto *connection = new HttpsConnection(socket, m_router, m_limits);
    m_connections.append(connection);
    connect(connection, &HttpsConnection::closed, this, [this, connection] { forget(connection); });
    Q_EMIT connectionCountChanged(connectionCount());
    connection->start();
  }
}

void HttpsServer::forget(HttpsConnection *connection) {
  if (m_connections.removeOne(connection))
    Q_EMIT connectionCountChanged(connectionCount());
}
