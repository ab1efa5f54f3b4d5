#pragma once

#include "net/http_router.h"
#include "net/security_context.h"
#include "net/server_limits.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpServer>

#include <memory>

class HttpsConnection;
class TlsContext;
class TlsStream;

// Hands accepted sockets over as bare descriptors; TLS is done by TlsStream.
class TlsListener final : public QTcpServer {
  Q_OBJECT

public:
  using QTcpServer::QTcpServer;

Q_SIGNALS:
  void accepted(qintptr socketDescriptor);

protected:
  void incomingConnection(qintptr socketDescriptor) override { Q_EMIT accepted(socketDescriptor); }
};

// Accepts TLS connections and hands each to an HttpsConnection that serves
// the router's routes on it.
class HttpsServer final : public QObject {
  Q_OBJECT

public:
  explicit HttpsServer(HttpRouter router, ServerLimits limits = {}, QObject *parent = nullptr);
  ~HttpsServer() override;

  // Throws std::runtime_error with a clear message when the TLS identity is
  // unusable or the address cannot be bound.
  void listen(const QHostAddress &address, quint16 port, const SecurityContextResult &identity);
  // Stops listening and drops every connection; running handlers finish unanswered.
  void close();
  bool isListening() const { return m_server.isListening(); }
  quint16 serverPort() const { return m_server.serverPort(); }
  // Connections past the TLS handshake that are still open.
  int connectionCount() const { return int(m_connections.size()); }
  const ServerLimits &limits() const { return m_limits; }

Q_SIGNALS:
  void connectionCountChanged(int count);

private:
  void onAccepted(qintptr socketDescriptor);
  void onEncrypted(TlsStream *stream);
  void forget(HttpsConnection *connection);

  std::shared_ptr<const HttpRouter> m_router;
  ServerLimits m_limits;
  std::shared_ptr<TlsContext> m_tls;
  TlsListener m_server;
  QList<TlsStream *> m_handshaking;
  QList<HttpsConnection *> m_connections;
};
