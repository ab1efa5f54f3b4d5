// Feeds arbitrary bytes to the server's request reading as one peer's
// connection, without a socket: heads, Content-Length and chunked bodies,
// Expect: 100-continue and pipelined requests. The first byte cuts the rest
// into pieces that arrive one by one, as separate packets would. Any answer
// is fine as long as what the server writes is a row of well-formed
// responses, none of them a 500 (the routes here have no faults of their
// own), and the connection ends once the peer has gone.

#include "model/json_read.h"
#include "net/body_stream.h"
#include "net/http_router.h"
#include "net/https_connection.h"
#include "net/memory_stream.h"

#include <QCoreApplication>
#include <QPointer>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

namespace http = boost::beast::http;

namespace {

constexpr qint64 kJsonLimit = 64 * 1024;
constexpr qsizetype kHeaderLimit = 4096;
// Turns of the event loop a connection gets to end after its peer left.
constexpr int kMaxTurnsToEnd = 100;

QCoro::Task<HttpResponse> hello(const HttpRequest &, BodyStream &) { co_return HttpResponse::text(200, "hello"); }

// Reads a record from JSON, as the program's routes do.
QCoro::Task<HttpResponse> record(const HttpRequest &, BodyStream &body) {
  const ordered_json value = json_read::parse(co_await body.readAll(kJsonLimit));
  co_return HttpResponse::text(200, json_read::string(value, "Fuzz", "name").toUtf8());
}

// Streams the body chunk by chunk, as an upload does.
QCoro::Task<HttpResponse> count(const HttpRequest &, BodyStream &body) {
  qint64 bytes = 0;
  while (std::optional<QByteArray> chunk = co_await body.next())
    bytes += chunk->size();
  co_return HttpResponse::text(200, QByteArray::number(bytes));
}

QCoro::Task<HttpResponse> ignore(const HttpRequest &, BodyStream &) { co_return HttpResponse::empty(204); }

std::shared_ptr<const HttpRouter> makeRouter() {
  HttpRouter router;
  router.add("GET", QStringLiteral("/hello"), hello);
  router.add("POST", QStringLiteral("/record"), record);
  router.add("POST", QStringLiteral("/count"), count);
  router.add("POST", QStringLiteral("/ignore"), ignore);
  return std::make_shared<const HttpRouter>(std::move(router));
}

void ensureApplication() {
  static int argc = 1;
  static char name[] = "server_request_fuzzer";
  static char *argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
}

// The length of one complete response at the start of `bytes`, read as the
// answer to a HEAD (no body) when `headOnly`; 0 when there is none.
std::size_t responseLength(const QByteArray &bytes, bool headOnly, unsigned *status) {
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.skip(headOnly);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::beast::error_code ec;
  const std::size_t used = parser.put(boost::asio::const_buffer(bytes.constData(), std::size_t(bytes.size())), ec);
  if (ec || !parser.is_done())
    return 0;
  *status = parser.get().result_int();
  return used;
}

// What the server wrote must read as complete responses, one after another,
// none a 500. Which requests were HEAD is not known here, so each response
// may be whole with its body or without it: some way of reading them all
// must reach the end (a body that looks like a response misleads only a
// reading that fails anyway).
void checkResponses(const QByteArray &written) {
  std::vector<bool> reached(std::size_t(written.size()) + 1, false);
  std::vector<qsizetype> pending{0};
  reached[0] = true;
  while (!pending.empty()) {
    const qsizetype offset = pending.back();
    pending.pop_back();
    if (offset == written.size())
      return;
    const QByteArray rest = written.mid(offset);
    for (bool headOnly : {false, true}) {
      unsigned status = 0;
      const std::size_t used = responseLength(rest, headOnly, &status);
      if (used == 0 || status >= 500)
        continue;
      const qsizetype next = offset + qsizetype(used);
      if (!reached[std::size_t(next)]) {
        reached[std::size_t(next)] = true;
        pending.push_back(next);
      }
    }
  }
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  ensureApplication();
  static const std::shared_ptr<const HttpRouter> router = makeRouter();
  static const ServerLimits limits = [] {
    ServerLimits bounds;
    bounds.maxHeaderBytes = kHeaderLimit;
    bounds.maxJsonBodyBytes = kJsonLimit;
    return bounds;
  }();
  if (size == 0)
    return 0;

  // 0: all at once; otherwise pieces of that many bytes.
  const qsizetype pieceSize = data[0] == 0 ? qsizetype(size) : qsizetype(data[0]);
  const QByteArray input(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
  auto *stream = new MemoryStream;
  QPointer<HttpsConnection> connection = new HttpsConnection(stream, router, limits);
  // Nothing is written after the stream closes, whichever side closes it.
  QByteArray written;
  QObject::connect(stream, &ByteStream::disconnected, [&written, stream] { written = stream->takeWritten(); });
  connection->start();
  for (qsizetype offset = 0; offset < input.size() && connection; offset += pieceSize) {
    stream->feed(input.mid(offset, pieceSize));
    QCoreApplication::processEvents();
  }
  if (connection)
    stream->closeFromPeer();
  for (int turn = 0; connection && turn < kMaxTurnsToEnd; ++turn) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  if (connection)
    std::abort(); // a connection that outlives its peer holds a place for ever
  checkResponses(written);
  return 0;
}
