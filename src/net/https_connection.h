#pragma once

#include "net/server_limits.h"

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <coroutine>
#include <memory>
#include <optional>

class BodyStream;
class HttpRouter;
class TlsStream;
struct HttpRequest;
struct HttpResponse;

// Serves HTTP/1.1 requests, one after another, on one encrypted socket.
// The object deletes itself once its serving coroutine has ended, which is
// never before a running handler has returned: handlers may hold on to the
// request and body stream it lends them.
class HttpsConnection final : public QObject {
  Q_OBJECT

public:
  // Bounds the decrypted bytes kept for a socket the handler is not reading.
  static constexpr qint64 kSocketReadBufferBytes = 1024 * 1024;
  // The largest chunk BodyStream::next() hands out.
  static constexpr qsizetype kMaxBodyChunkBytes = 256 * 1024;
  // How much is moved from the socket into the parser's input at once.
  static constexpr qint64 kReadBlockBytes = 256 * 1024;

  // Takes over an encrypted stream (and becomes its parent).
  HttpsConnection(TlsStream *socket, std::shared_ptr<const HttpRouter> router, const ServerLimits &limits);
  ~HttpsConnection() override;

  void start();
  // Drops the connection now; a running handler finishes, its response is discarded.
  void abort();
  bool isOpen() const { return m_open; }
  QString peer() const { return m_peer; }

Q_SIGNALS:
  // The socket is gone (closed by either side or timed out); emitted once.
  void closed();

private:
  class InputAwaiter;
  struct Parser;
  enum class HeadResult { Ready, Closed, BadRequest, HeaderTooLarge, Failed };

  QCoro::Task<> serve();
  QCoro::Task<HeadResult> readHead();
  QCoro::Task<std::optional<QByteArray>> readBodyChunk();
  QCoro::Task<bool> receiveMore();
  QCoro::Task<HttpResponse> dispatch(const HttpRequest &request, BodyStream &body);
  QCoro::Task<> finish();

  HttpRequest makeRequest() const;
  BodyStream makeBodyStream();
  void writeResponse(const HttpRequest *request, HttpResponse response, bool close);
  QString brokenReason() const;

  void onSocketGone();
  void onIdleTimeout();
  void wake();

  QPointer<TlsStream> m_socket;
  std::shared_ptr<const HttpRouter> m_router;
  ServerLimits m_limits;
  std::unique_ptr<Parser> m_parser;
  QByteArray m_input; // received bytes the parser has not taken yet
  QTimer m_idleTimer;
  std::coroutine_handle<> m_waiter; // the coroutine waiting for socket bytes, if any
  QString m_peer;
  bool m_open = true;
  bool m_timedOut = false;
  bool m_bodyBroken = false;
  bool m_continueOwed = false;
  bool m_readingBody = false;
};
