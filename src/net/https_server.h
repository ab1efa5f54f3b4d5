#pragma once

#include "net/http_router.h"
#include "net/security_context.h"
#include "net/server_limits.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QTcpServer>

#include <map>
#include <memory>

class HttpsConnection;
class TlsContext;
class TlsStream;

// Hands accepted sockets over as bare descriptors; TLS is done by TlsStream.
// Takes a bounded number per turn of the event loop, so a flood of
// connections cannot keep the loop in accept() while real peers wait.
class TlsListener final : public QTcpServer {
  Q_OBJECT

public:
  static constexpr int kAcceptsPerTurn = 64;

  using QTcpServer::QTcpServer;

Q_SIGNALS:
  void accepted(qintptr socketDescriptor);

protected:
  void incomingConnection(qintptr socketDescriptor) override;

private:
  int m_acceptedThisTurn = 0;
};

// Accepts TLS connections and hands each to an HttpsConnection that serves
// the router's routes on it. No address gets more than its share: each has
// its own limit, and when the total is reached a newcomer from an address
// with fewer connections takes the place of the oldest idle connection of
// the address that holds most.
class HttpsServer final : public QObject {
  Q_OBJECT

public:
  // Connections waiting in the kernel to be accepted; room for real peers
  // behind a burst.
  static constexpr int kListenBacklog = 1024;
  // Refusals, evictions and failed handshakes are logged at most this often
  // per address, so a flood does not fill the log.
  static constexpr qint64 kRefusalLogIntervalMs = 1000;
  // Addresses whose last such line is remembered, before old ones are dropped.
  static constexpr qsizetype kMaxRememberedAddresses = 4096;
  // How long accepting rests after the kernel refused a descriptor.
  static constexpr int kAcceptRetryMs = 100;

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
  int connectionCount() const { return m_connectionCount; }
  // Connections held at all, handshakes included.
  int openCount() const { return int(m_slots.size()); }
  const ServerLimits &limits() const { return m_limits; }

Q_SIGNALS:
  void connectionCountChanged(int count);

private:
  // One accepted connection: first its handshake, then its HttpsConnection.
  struct Slot {
    QString address;
    TlsStream *handshake = nullptr;
    HttpsConnection *connection = nullptr;
  };

  void onAccepted(qintptr socketDescriptor);
  void onEncrypted(quint64 id, QDeadlineTimer headDeadline);
  bool evictFor(const QString &address);
  void release(quint64 id);
  void logRefusal(const QString &address, const QString &what);

  std::shared_ptr<const HttpRouter> m_router;
  ServerLimits m_limits;
  std::shared_ptr<TlsContext> m_tls;
  TlsListener m_server;
  std::map<quint64, Slot> m_slots; // in the order they were accepted
  QHash<QString, int> m_perAddress;
  quint64 m_nextSlot = 0;
  int m_connectionCount = 0;
  QElapsedTimer m_clock;
  QHash<QString, qint64> m_lastRefusalLogged;
  QHash<QString, int> m_refusalsUnlogged;
};
