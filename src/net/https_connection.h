#pragma once

#include "net/server_limits.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <coroutine>
#include <memory>
#include <optional>

class BodyStream;
class ByteStream;
class HttpRouter;
struct HttpRequest;
struct HttpResponse;

// Serves HTTP/1.1 requests, one after another, on one connection's stream.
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
  // While a large body pours in, the connection wakes only once this much
  // has arrived, not for every packet.
  static constexpr qint64 kBodyLowWaterBytes = 64 * 1024;
  // How much is moved from the socket into the parser's input at once.
  static constexpr qint64 kReadBlockBytes = 256 * 1024;

  // Takes over an open stream (and becomes its parent). The first request's
  // head must be in by `firstHeadDeadline` (by default the head time-out
  // from start()).
  HttpsConnection(ByteStream *socket, std::shared_ptr<const HttpRouter> router, const ServerLimits &limits,
                  std::optional<QDeadlineTimer> firstHeadDeadline = std::nullopt);
  ~HttpsConnection() override;

  void start();
  // Drops the connection now; a running handler finishes, its response is discarded.
  void abort();
  bool isOpen() const { return m_open; }
  // From a whole request head until its response is written: the time a
  // connection must not be taken away for another peer.
  bool isInsideRequest() const { return m_insideRequest; }
  QString peer() const { return m_peer; }

Q_SIGNALS:
  // The socket is gone (closed by either side or timed out); emitted once.
  void closed();

private:
  class InputAwaiter;
  struct Parser;
  enum class HeadResult { Ready, Closed, BadRequest, HeaderTooLarge };

  QCoro::Task<> serve();
  QCoro::Task<HeadResult> readHead(bool first);
  QCoro::Task<std::optional<QByteArray>> readBodyChunk();
  QCoro::Task<bool> receiveMore();
  QCoro::Task<HttpResponse> dispatch(const HttpRequest &request, BodyStream &body);
  HttpResponse failed(const HttpRequest &request, const std::exception *error);
  QCoro::Task<> finish();

  HttpRequest makeRequest() const;
  BodyStream makeBodyStream();
  void writeResponse(const HttpRequest *request, HttpResponse response, bool close);
  QString brokenReason() const;
  // Whether the current request's body has been read to its end.
  bool bodyDone() const;

  void onSocketGone();
  void onIdleTimeout();
  void onHeadTimeout();
  void wake();

  QPointer<ByteStream> m_socket;
  std::shared_ptr<const HttpRouter> m_router;
  ServerLimits m_limits;
  std::unique_ptr<Parser> m_parser;
  QByteArray m_input; // received bytes the parser has not taken yet
  QTimer m_idleTimer;
  QTimer m_headTimer; // runs while a request head is being read
  std::optional<QDeadlineTimer> m_firstHeadDeadline;
  std::coroutine_handle<> m_waiter; // the coroutine waiting for socket bytes, if any
  QString m_peer;
  bool m_open = true;
  bool m_timedOut = false;
  bool m_betweenRequests = false; // kept alive, no byte of the next request yet
  bool m_insideRequest = false;
  bool m_bodyBroken = false;
  bool m_bodyMalformed = false; // the body's framing was broken, not the connection
  bool m_continueOwed = false;
  bool m_readingBody = false;
  bool m_bodyTrickles = false; // a body came slower than the low-water mark fills
};
