#pragma once

// Small local servers on 127.0.0.1 for the HTTP client tests.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslServer>
#include <QStringList>
#include <QTcpServer>

#include <functional>
#include <optional>

class QSslSocket;
class QTcpSocket;

// Accepts TCP connections and never says a word, so a TLS handshake with it
// never completes. Counts the connections the other side closed.
class SilentTcpServer final : public QObject {
  Q_OBJECT

public:
  explicit SilentTcpServer(QObject *parent = nullptr);
  bool listen();
  quint16 port() const { return m_server.serverPort(); }
  int acceptedCount() const { return m_accepted; }
  int closedCount() const { return m_closed; }

private:
  QTcpServer m_server;
  int m_accepted = 0;
  int m_closed = 0;
};

struct TestHttpRequest {
  QByteArray method;
  QByteArray target; // path and query as sent
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;
  qint64 declaredLength = 0;
  int connection = 0; // 1 for the first accepted connection, ...

  QByteArray path() const { return target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?')); }
  QByteArray header(const QByteArray &name) const;
};

struct TestHttpResponse {
  int status = 200;
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;
  int delayMs = 0;       // answer after this long
  bool neverAnswer = false;
  // Instead of body: this many bytes of 'x', chunked with no Content-Length,
  // written as the socket takes them.
  qint64 streamedBytes = 0;

  static TestHttpResponse json(const QByteArray &jsonText, int status = 200);
  static TestHttpResponse text(const QByteArray &text, int status = 200);
};

// A minimal HTTPS/1.1 server with a self-signed certificate and keep-alive.
// Every request is recorded on arrival; the handler decides the answer.
// With stallBodies on it stops reading at the end of the request headers, so
// a large body fills the socket buffers and the sender blocks.
class TestHttpsServer final : public QObject {
  Q_OBJECT

public:
  using Handler = std::function<TestHttpResponse(const TestHttpRequest &)>;

  // identity picks one of the process's test certificates (0 or 1).
  explicit TestHttpsServer(int identity = 0, QObject *parent = nullptr);
  // Serves another identity instead (before listen()).
  void setTlsConfiguration(const QSslConfiguration &tls) { m_server.setSslConfiguration(tls); }
  bool listen();
  quint16 port() const { return m_server.serverPort(); }
  QString url(const QString &pathAndQuery) const;

  void setHandler(Handler handler) { m_handler = std::move(handler); }
  void setStallBodies(bool stall) { m_stallBodies = stall; }
  // With stallBodies: answer as soon as the head is in, the body still unread.
  void setAnswerOnHead(bool answer) { m_answerOnHead = answer; }

  const QList<TestHttpRequest> &requests() const { return m_requests; }
  // "arrive <path>" and "answer <path>" in the order they happened.
  const QStringList &events() const { return m_events; }
  int connectionCount() const { return m_connections; }
  // Bytes of streamed bodies the sockets have taken so far.
  qint64 streamedBytesWritten() const { return m_streamedWritten; }

  // Fresh self-signed identities, made once per process.
  static QSslConfiguration tlsConfiguration(int identity = 0);
  // SHA-256 of the DER form of that identity's certificate.
  static QByteArray certificateSha256(int identity = 0);
  static QByteArray gzip(const QByteArray &data);

Q_SIGNALS:
  void requestArrived();

private:
  struct Connection {
    int number = 0;
    QByteArray buffer;
    std::optional<TestHttpRequest> pending; // headers read, body still coming
    bool busy = false; // an answer is still due
    bool stalled = false;
  };

  void onEncrypted();
  void onReadyRead(QSslSocket *socket);
  void answer(QSslSocket *socket, const QByteArray &path, const TestHttpResponse &response);
  void streamBody(QSslSocket *socket, qint64 bytes);

  QSslServer m_server;
  Handler m_handler;
  bool m_stallBodies = false;
  bool m_answerOnHead = false;
  QHash<QSslSocket *, Connection> m_state;
  QList<TestHttpRequest> m_requests;
  QStringList m_events;
  int m_connections = 0;
  qint64 m_streamedWritten = 0;
};
