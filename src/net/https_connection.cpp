#include "net/https_connection.h"

#include "model/json_read.h"
#include "net/body_stream.h"
#include "net/byte_stream.h"
#include "net/gzip.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "net/http_router.h"
#include "utils/logger.h"

#include <QHostAddress>
#include <QScopeGuard>
#include <QUrl>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <limits>
#include <utility>

namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

constexpr QByteArrayView kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// A handler's failure text can quote what the peer sent; the log keeps a bounded part.
constexpr qsizetype kMaxLoggedErrorChars = 200;

QByteArray toBytes(std::string_view text) { return QByteArray(text.data(), qsizetype(text.size())); }

QByteArray reasonPhrase(int status) {
  const http::status known = http::int_to_status(unsigned(status));
  if (known == http::status::unknown)
    return "Unknown";
  return toBytes(http::obsolete_reason(known));
}

// The server frames the message itself; a handler's own values would contradict it.
bool isFramingHeader(QByteArrayView name) {
  for (QByteArrayView framing : {"content-length", "transfer-encoding", "connection"}) {
    if (name.compare(framing, Qt::CaseInsensitive) == 0)
      return true;
  }
  return false;
}

bool canWriteHeader(const QByteArray &name, const QByteArray &value) {
  return !name.isEmpty() && !name.contains('\r') && !name.contains('\n') && !name.contains(':') &&
         !value.contains('\r') && !value.contains('\n');
}

QString peerText(const ByteStream *socket) {
  const QHostAddress address = socket->peerAddress();
  bool isIpv4 = false;
  const quint32 ipv4 = address.toIPv4Address(&isIpv4);
  return isIpv4 ? QHostAddress(ipv4).toString() : address.toString();
}

QString boundedText(const char *text) {
  QString message = QString::fromUtf8(text);
  if (message.size() > kMaxLoggedErrorChars)
    message = message.left(kMaxLoggedErrorChars) + QStringLiteral("...");
  return message;
}

// Framing Beast lets through but that lets two readers see two different
// messages: a repeated Content-Length, or Transfer-Encoding beside it or
// without chunked last (the body's end would be anyone's guess).
template <class Parser> bool hasAmbiguousFraming(const Parser &parser) {
  const auto &message = parser.get();
  const auto lengths = message.count(http::field::content_length);
  const bool hasTransferEncoding = message.count(http::field::transfer_encoding) > 0;
  return lengths > 1 || (hasTransferEncoding && (lengths > 0 || !parser.chunked()));
}

} // namespace

struct HttpsConnection::Parser {
  explicit Parser(qsizetype headerLimit) {
    beast.header_limit(std::uint32_t(headerLimit));
    // Bodies stream through the handler; a route that buffers sets its own
    // limit. Not boost::none: Boost 1.74 then rejects every body with a length.
    beast.body_limit(std::numeric_limits<std::uint64_t>::max());
  }
  http::request_parser<http::buffer_body> beast;
  // The bytes still to come of a body with a Content-Length; such a body
  // does not go through the parser (see readBodyChunk).
  std::optional<std::uint64_t> rawBodyLeft;
};

// Suspends the serving coroutine until the socket has news: bytes, closure
// or a time-out. Only these waits are timed, never a running handler.
class HttpsConnection::InputAwaiter {
public:
  explicit InputAwaiter(HttpsConnection *connection) : m_connection(connection) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) {
    m_connection->m_waiter = waiter;
    const ServerLimits &limits = m_connection->m_limits;
    m_connection->m_idleTimer.start(m_connection->m_betweenRequests ? limits.keepAliveTimeout : limits.idleTimeout);
  }
  void await_resume() const noexcept {}

private:
  HttpsConnection *m_connection;
};

HttpsConnection::HttpsConnection(ByteStream *socket, std::shared_ptr<const HttpRouter> router,
                                 const ServerLimits &limits, std::optional<QDeadlineTimer> firstHeadDeadline)
    : m_socket(socket), m_router(std::move(router)), m_limits(limits), m_firstHeadDeadline(firstHeadDeadline),
      m_peer(peerText(socket)) {
  socket->setParent(this);
  socket->setReadBufferSize(kSocketReadBufferBytes);
  m_idleTimer.setSingleShot(true);
  m_headTimer.setSingleShot(true);
  connect(&m_idleTimer, &QTimer::timeout, this, &HttpsConnection::onIdleTimeout);
  connect(&m_headTimer, &QTimer::timeout, this, &HttpsConnection::onHeadTimeout);
  connect(socket, &ByteStream::readyRead, this, &HttpsConnection::wake);
  connect(socket, &ByteStream::disconnected, this, &HttpsConnection::onSocketGone);
  connect(socket, &QObject::destroyed, this, &HttpsConnection::onSocketGone);
}

HttpsConnection::~HttpsConnection() {
  if (m_socket) {
    m_socket->disconnect(this);
    delete m_socket.data();
  }
}

void HttpsConnection::start() {
  if (!m_firstHeadDeadline)
    m_firstHeadDeadline = QDeadlineTimer(m_limits.headTimeout);
  if (!m_socket || m_socket->isClosed())
    onSocketGone();
  // Runs detached; `this` lives until the coroutine's last step deletes it.
  serve();
}

void HttpsConnection::abort() {
  if (m_socket)
    m_socket->abort();
  onSocketGone();
}

QCoro::Task<> HttpsConnection::serve() {
  bool first = true;
  while (m_open) {
    m_parser = std::make_unique<Parser>(m_limits.maxHeaderBytes);
    const HeadResult head = co_await readHead(std::exchange(first, false));
    m_headTimer.stop();
    if (head == HeadResult::Closed)
      break;
    if (head != HeadResult::Ready) {
      // Whatever the parser refuses is the sender's fault.
      if (head == HeadResult::HeaderTooLarge)
        writeResponse(nullptr, HttpResponse::text(431, "Request Header Fields Too Large"), true);
      else
        writeResponse(nullptr, HttpResponse::text(400, "Bad Request"), true);
      break;
    }

    m_insideRequest = true;
    const HttpRequest request = makeRequest();
    BodyStream body = makeBodyStream();
    HttpResponse response = co_await dispatch(request, body);
    if (!m_open)
      break; // nobody left to answer

    // A body the handler left unread is not drained: it may be gigabytes.
    const auto &parser = m_parser->beast;
    const bool keepAlive = parser.keep_alive() && bodyDone() && !m_bodyBroken &&
                           response.header("connection").compare("close", Qt::CaseInsensitive) != 0;
    writeResponse(&request, std::move(response), !keepAlive);
    m_insideRequest = false;
    if (!keepAlive)
      break;
  }
  co_await finish();
  deleteLater();
}

QCoro::Task<HttpsConnection::HeadResult> HttpsConnection::readHead(bool first) {
  auto &parser = m_parser->beast;
  // The first head shares one deadline with the handshake; a later one gets
  // its own from its first byte, and until then the keep-alive wait applies.
  if (first && !m_firstHeadDeadline->isForever())
    m_headTimer.start(std::chrono::milliseconds(qMax<qint64>(0, m_firstHeadDeadline->remainingTime())));
  m_betweenRequests = !first;
  const auto headStarted = qScopeGuard([this] { m_betweenRequests = false; });
  while (true) {
    if (!m_input.isEmpty()) {
      if (std::exchange(m_betweenRequests, false))
        m_headTimer.start(m_limits.headTimeout);
      error_code ec;
      const std::size_t used =
          parser.put(boost::asio::const_buffer(m_input.constData(), std::size_t(m_input.size())), ec);
      m_input.remove(0, qsizetype(used));
      if (!ec && parser.is_header_done())
        co_return hasAmbiguousFraming(parser) ? HeadResult::BadRequest : HeadResult::Ready;
      if (ec == http::error::header_limit)
        co_return HeadResult::HeaderTooLarge;
      if (ec && ec != http::error::need_more)
        co_return HeadResult::BadRequest;
    }
    if (!co_await receiveMore())
      co_return HeadResult::Closed;
  }
}

QCoro::Task<std::optional<QByteArray>> HttpsConnection::readBodyChunk() {
  if (m_readingBody)
    throw BodyStreamError("The request body is already being read");
  auto &parser = m_parser->beast;
  if (bodyDone())
    co_return std::nullopt;
  if (m_bodyBroken || !m_open)
    throw BodyStreamError(brokenReason().toStdString());
  if (m_continueOwed) {
    m_continueOwed = false;
    m_socket->write(kContinue.toByteArray());
  }

  m_readingBody = true;
  const auto done = qScopeGuard([this] { m_readingBody = false; });
  if (std::optional<std::uint64_t> &left = m_parser->rawBodyLeft) {
    // A body of known length needs no parsing: it goes to the handler in the
    // blocks it was decrypted into, not copied once more through the parser.
    while (m_input.isEmpty()) {
      // All of `left` is still to come, bar what OpenSSL holds of a record
      // it could not finish yet: waiting for less than the rest minus a
      // record can never wait for bytes that will not come.
      constexpr std::uint64_t kMaxPendingRecord = 32 * 1024;
      const bool pours = !m_bodyTrickles && *left >= std::uint64_t(kBodyLowWaterBytes) + kMaxPendingRecord;
      m_socket->setReadLowWater(pours ? kBodyLowWaterBytes : 1);
      if (!co_await receiveMore()) {
        m_bodyBroken = true;
        throw BodyStreamError(brokenReason().toStdString());
      }
    }
    const auto take = qsizetype(qMin<std::uint64_t>(*left, std::uint64_t(qMin(m_input.size(), kMaxBodyChunkBytes))));
    QByteArray chunk;
    if (take == m_input.size()) {
      chunk = std::exchange(m_input, QByteArray());
    } else {
      chunk = m_input.first(take);
      m_input.remove(0, take);
    }
    *left -= std::uint64_t(take);
    if (*left == 0)
      m_socket->setReadLowWater(1); // a next request's head may be short
    co_return chunk;
  }
  QByteArray chunk(kMaxBodyChunkBytes, Qt::Uninitialized);
  while (true) {
    while (!m_input.isEmpty()) {
      auto &target = parser.get().body();
      target.data = chunk.data();
      target.size = std::size_t(chunk.size());
      error_code ec;
      const std::size_t used =
          parser.put(boost::asio::const_buffer(m_input.constData(), std::size_t(m_input.size())), ec);
      const auto produced = qsizetype(std::size_t(chunk.size()) - target.size);
      target.data = nullptr;
      target.size = 0;
      m_input.remove(0, qsizetype(used));
      if (ec == http::error::need_buffer)
        ec = {}; // the chunk is full
      if (ec && ec != http::error::need_more) {
        m_bodyBroken = true;
        m_bodyMalformed = true;
        throw BodyStreamError("The request body is malformed: " + ec.message());
      }
      if (produced > 0) {
        chunk.truncate(produced);
        co_return chunk;
      }
      if (parser.is_done())
        co_return std::nullopt;
      if (ec == http::error::need_more || used == 0)
        break;
    }
    if (!co_await receiveMore()) {
      m_bodyBroken = true;
      throw BodyStreamError(brokenReason().toStdString());
    }
  }
}

QCoro::Task<bool> HttpsConnection::receiveMore() {
  while (m_open && m_socket) {
    if (m_socket->bytesAvailable() > 0) {
      m_input += m_socket->read(kReadBlockBytes);
      co_return true;
    }
    co_await InputAwaiter(this);
  }
  co_return false;
}

QCoro::Task<HttpResponse> HttpsConnection::dispatch(const HttpRequest &request, BodyStream &body) {
  const RouteHandler *handler = m_router->find(request.method, request.path);
  if (!handler)
    co_return HttpResponse::text(404, "Route not found");
  try {
    HttpResponse response = co_await (*handler)(request, body);
    // A handler that failed on a body whose framing broke failed on the
    // sender's bytes, whatever it answers.
    if (m_bodyMalformed && response.status >= 500)
      co_return HttpResponse::text(400, "Bad Request");
    co_return response;
  } catch (const std::exception &error) {
    co_return failed(request, &error);
  } catch (...) {
    co_return failed(request, nullptr);
  }
}

// The answer to a handler that threw: the sender's fault is 4xx, only our
// own stays 500.
HttpResponse HttpsConnection::failed(const HttpRequest &request, const std::exception *error) {
  const QString what =
      QStringLiteral("HTTPS %1 %2 from %3").arg(QString::fromLatin1(request.method), request.path, m_peer);
  if (dynamic_cast<const PayloadTooLarge *>(error))
    return HttpResponse::text(413, "Payload Too Large");
  if (dynamic_cast<const JsonFormatError *>(error) ||
      (m_bodyMalformed && dynamic_cast<const BodyStreamError *>(error))) {
    logger.info(what + QStringLiteral(" refused: ") + boundedText(error->what()));
    return HttpResponse::text(400, "Bad Request");
  }
  if (!error)
    logger.error(what + QStringLiteral(" failed with an unknown error"));
  else if (m_open)
    logger.error(what + QStringLiteral(" failed: ") + boundedText(error->what()));
  else
    logger.info(what + QStringLiteral(" failed: ") + boundedText(error->what())); // the peer left; only the consequence
  return HttpResponse::text(500, "Internal Server Error");
}

QCoro::Task<> HttpsConnection::finish() {
  if (!m_open || !m_socket)
    co_return;
  // Lets the written response drain before the socket closes; the idle
  // time-out bounds a peer that never reads it.
  m_socket->disconnectFromHost();
  while (m_open && m_socket && !m_socket->isClosed())
    co_await InputAwaiter(this);
}

HttpRequest HttpsConnection::makeRequest() const {
  const auto &message = m_parser->beast.get();
  HttpRequest request;
  request.method = toBytes(message.method_string()).toUpper();
  const QByteArray target = toBytes(message.target());
  if (target.startsWith('/')) {
    const qsizetype queryStart = target.indexOf('?');
    request.path = QUrl::fromPercentEncoding(queryStart < 0 ? target : target.left(queryStart));
    if (queryStart >= 0)
      request.query = QUrlQuery(QString::fromUtf8(target.mid(queryStart + 1)));
  } else {
    // Absolute form ("https://host/path?query") is allowed by HTTP/1.1.
    const QUrl url(QString::fromUtf8(target), QUrl::StrictMode);
    request.path = url.path(QUrl::FullyDecoded);
    request.query = QUrlQuery(url.query(QUrl::FullyEncoded));
  }
  for (const auto &field : message)
    request.headers.append({toBytes(field.name_string()).toLower(), toBytes(field.value())});
  request.ip = m_peer;
  // Handlers that wait long ask whether their peer is still there.
  request.connectionOpen = [self = QPointer<const HttpsConnection>(this)] { return self && self->isOpen(); };
  return request;
}

BodyStream HttpsConnection::makeBodyStream() {
  auto &parser = m_parser->beast;
  m_bodyBroken = false;
  m_bodyMalformed = false;
  m_continueOwed = !parser.is_done() && parser.get().version() >= 11 &&
                   toBytes(parser.get()[http::field::expect]).compare("100-continue", Qt::CaseInsensitive) == 0;
  std::optional<quint64> declared;
  if (!parser.chunked() && parser.content_length())
    declared = *parser.content_length();
  else if (parser.is_done())
    declared = 0;
  if (!parser.is_done() && !parser.chunked() && parser.content_length())
    m_parser->rawBodyLeft = *parser.content_length();
  return BodyStream([this] { return readBodyChunk(); }, [this] { return bodyDone(); }, declared);
}

void HttpsConnection::writeResponse(const HttpRequest *request, HttpResponse response, bool close) {
  if (!m_open || !m_socket)
    return;
  QByteArray body = std::move(response.body);
  if (request && request->acceptsGzip() && !body.isEmpty() && !response.hasHeader("content-encoding")) {
    QByteArray compressed = gzipCompress(body);
    if (!compressed.isEmpty()) {
      body = std::move(compressed);
      response.addHeader("Content-Encoding", "gzip");
    }
  }
  // HEAD gets the head a GET would get, Content-Length included.
  const bool withBody = !request || request->method != "HEAD";

  QByteArray out;
  out.reserve(256 + (withBody ? body.size() : 0));
  out += "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
  for (const auto &[name, value] : std::as_const(response.headers)) {
    if (isFramingHeader(name) || !canWriteHeader(name, value))
      continue;
    out += name + ": " + value + "\r\n";
  }
  out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
  if (close)
    out += "Connection: close\r\n";
  out += "\r\n";
  if (withBody)
    out += body;
  m_socket->write(out);
}

bool HttpsConnection::bodyDone() const {
  return m_parser && (m_parser->beast.is_done() || (m_parser->rawBodyLeft && *m_parser->rawBodyLeft == 0));
}

QString HttpsConnection::brokenReason() const {
  if (m_timedOut)
    return QStringLiteral("The connection from %1 timed out").arg(m_peer);
  if (!m_open)
    return QStringLiteral("The connection from %1 closed").arg(m_peer);
  return QStringLiteral("The request body from %1 cannot be read").arg(m_peer);
}

void HttpsConnection::onSocketGone() {
  if (!m_open)
    return;
  m_open = false;
  m_idleTimer.stop();
  m_headTimer.stop();
  Q_EMIT closed();
  wake();
}

void HttpsConnection::onIdleTimeout() {
  // Bytes of a body held back by the low-water mark are news like any other:
  // a slow body is not an idle one. From now on each byte is reported.
  if (m_socket && m_socket->heldBackBytes() > 0) {
    m_bodyTrickles = true;
    m_socket->setReadLowWater(1);
    m_idleTimer.start();
    return;
  }
  logger.debug(
      QStringLiteral("HTTPS connection from %1 idle for %2 ms, closing").arg(m_peer).arg(m_idleTimer.interval()));
  m_timedOut = true;
  abort();
}

void HttpsConnection::onHeadTimeout() {
  logger.debug(QStringLiteral("HTTPS connection from %1 took too long to send its request head, closing").arg(m_peer));
  m_timedOut = true;
  abort();
}

void HttpsConnection::wake() {
  m_idleTimer.stop();
  if (std::coroutine_handle<> waiter = std::exchange(m_waiter, {}))
    waiter.resume();
}
