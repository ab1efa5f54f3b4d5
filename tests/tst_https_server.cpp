#include "model/json_read.h"
#include "net/gzip.h"
#include "net/https_connection.h"
#include "net/https_server.h"
#include "net/memory_stream.h"
#include "net/tls_stream.h"
#include "support/coro_wait.h"
#include "support/log_capture.h"
#include "support/tls_test_client.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <memory>
#include <sys/socket.h>
#include <zlib.h>

using namespace std::chrono_literals;
namespace http = boost::beast::http;

namespace {

constexpr auto kIdle = 300ms;
// How often a slow peer sends its next byte.
constexpr auto kTrickle = 50ms;
// How late a deadline may fire on a loaded machine.
constexpr qint64 kDeadlineSlackMs = 3000;
// A hostile JSON body is answered within this, generous for a loaded machine.
constexpr qint64 kHostileBodyMs = 3000;
constexpr qint64 kJsonLimit = 1024;
constexpr qsizetype kHeaderLimit = 1024;
constexpr qint64 kEchoLimit = 16 * 1024 * 1024;
// As large as the program's own JSON routes take.
constexpr qint64 kRecordLimit = ServerLimits{}.maxJsonBodyBytes;
// What may sit in socket buffers on both sides while a handler reads nothing.
constexpr qint64 kInFlightBound = 24 * 1024 * 1024;

QByteArray bigText() {
  QByteArray text;
  for (int i = 0; i < 400; ++i)
    text += "line " + QByteArray::number(i) + " of a body that compresses well\n";
  return text;
}

QByteArray get(const QByteArray &target, const QByteArray &extraHeaders = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
}

QByteArray post(const QByteArray &target, const QByteArray &body, const QByteArray &extraHeaders = {}) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(body.size()) +
         "\r\n" + extraHeaders + "\r\n" + body;
}

QByteArray chunked(const QList<QByteArray> &chunks) {
  QByteArray out;
  for (const QByteArray &chunk : chunks)
    out += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
  return out + "0\r\n\r\n";
}

// What the byte-counting upload route saw.
struct UploadRecord {
  qint64 bytes = 0;
  qsizetype chunks = 0;
  qsizetype maxChunk = 0;
  quint32 crc = 0;
  bool threw = false;
  bool finished = false;
};

} // namespace

class HttpsServerTest final : public QObject {
  Q_OBJECT

private:
  HttpRouter makeRouter() {
    HttpRouter router;
    router.add("GET", "/hello", [](const HttpRequest &, BodyStream &) -> QCoro::Task<HttpResponse> {
      HttpResponse response = HttpResponse::text(200, "hello world");
      response.addHeader("X-Test", "yes");
      co_return response;
    });
    router.add("GET", "/big", [](const HttpRequest &, BodyStream &) -> QCoro::Task<HttpResponse> {
      co_return HttpResponse::text(200, bigText());
    });
    router.add("GET", "/empty",
               [](const HttpRequest &, BodyStream &) -> QCoro::Task<HttpResponse> { co_return HttpResponse::empty(); });
    router.add("GET", "/ip", [](const HttpRequest &request, BodyStream &) -> QCoro::Task<HttpResponse> {
      co_return HttpResponse::text(200, request.ip.toUtf8());
    });
    router.add("GET", "/query", [](const HttpRequest &request, BodyStream &) -> QCoro::Task<HttpResponse> {
      co_return HttpResponse::text(
          200, (request.query.queryItemValue("deviceToken", QUrl::FullyDecoded) + '|' + request.path).toUtf8());
    });
    router.add("POST", "/json", [](const HttpRequest &, BodyStream &body) -> QCoro::Task<HttpResponse> {
      const ordered_json value = json_read::parse(co_await body.readAll(kJsonLimit));
      co_return HttpResponse::json(200, ordered_json{{"received", value}});
    });
    router.add("POST", "/throw", [](const HttpRequest &, BodyStream &) -> QCoro::Task<HttpResponse> {
      throw JsonFormatError("bad record");
      co_return HttpResponse::empty();
    });
    router.add("POST", "/fault", [](const HttpRequest &, BodyStream &) -> QCoro::Task<HttpResponse> {
      throw std::runtime_error("oops");
      co_return HttpResponse::empty();
    });
    // Reads a record, as the routes of the program do.
    router.add("POST", "/record", [](const HttpRequest &, BodyStream &body) -> QCoro::Task<HttpResponse> {
      const ordered_json value = json_read::parse(co_await body.readAll(kRecordLimit));
      co_return HttpResponse::text(200, json_read::string(value, "Test", "name").toUtf8());
    });
    // Catches the body's failure and answers 500 itself, as an upload route may.
    router.add("POST", "/count500", [this](const HttpRequest &, BodyStream &body) -> QCoro::Task<HttpResponse> {
      try {
        co_return co_await countBody(body);
      } catch (const BodyStreamError &) {
      }
      co_return HttpResponse::text(500, "Internal Server Error");
    });
    router.add("GET", "/nlohmann", [](const HttpRequest &, BodyStream &) -> QCoro::Task<HttpResponse> {
      co_return HttpResponse::json(200, ordered_json::parse("{not json"));
    });
    router.add("POST", "/ignore", [](const HttpRequest &, BodyStream &) -> QCoro::Task<HttpResponse> {
      co_return HttpResponse::text(200, "ignored");
    });
    router.add("POST", "/echo", [](const HttpRequest &, BodyStream &body) -> QCoro::Task<HttpResponse> {
      co_return HttpResponse::text(200, co_await body.readAll(kEchoLimit));
    });
    router.add("POST", "/count", [this](const HttpRequest &, BodyStream &body) -> QCoro::Task<HttpResponse> {
      co_return co_await countBody(body);
    });
    router.add("GET", "/gated", [this](const HttpRequest &, BodyStream &) -> QCoro::Task<HttpResponse> {
      ++m_gatedStarted;
      co_await waitForGate();
      ++m_gatedFinished;
      co_return HttpResponse::text(200, "through the gate");
    });
    router.add("GET", "/bye", [](const HttpRequest &, BodyStream &) -> QCoro::Task<HttpResponse> {
      HttpResponse response = HttpResponse::text(200, "bye");
      response.addHeader("Connection", "close");
      co_return response;
    });
    router.add("GET", "/slow", [](const HttpRequest &, BodyStream &) -> QCoro::Task<HttpResponse> {
      co_await QCoro::sleepFor(kIdle * 3);
      co_return HttpResponse::text(200, "late");
    });
    return router;
  }

  // Holds a handler until the test opens the gate.
  QCoro::Task<> waitForGate() {
    while (!m_gateOpen)
      co_await QCoro::sleepFor(5ms);
  }

  // Reads the body chunk by chunk, yielding to the event loop between
  // chunks as a handler writing to a file would.
  QCoro::Task<HttpResponse> countBody(BodyStream &body) {
    // Each request counts into its own record, so a handler a failed test
    // left behind cannot disturb the next test.
    auto record = std::make_shared<UploadRecord>();
    m_upload = record;
    record->crc = crc32(0L, Z_NULL, 0);
    try {
      while (std::optional<QByteArray> chunk = co_await body.next()) {
        record->bytes += chunk->size();
        record->chunks += 1;
        record->maxChunk = std::max(record->maxChunk, chunk->size());
        record->crc = crc32(record->crc, reinterpret_cast<const Bytef *>(chunk->constData()), uInt(chunk->size()));
        if (m_gateUploads && record->chunks == 1)
          co_await waitForGate();
        else
          co_await QCoro::sleepFor(0ms);
      }
    } catch (const BodyStreamError &) {
      record->threw = true;
      record->finished = true;
      throw;
    }
    record->finished = true;
    co_return HttpResponse::json(200, ordered_json{{"bytes", record->bytes}, {"crc", record->crc}});
  }

  std::unique_ptr<HttpsServer> startServer(ServerLimits limits) {
    auto server = std::make_unique<HttpsServer>(makeRouter(), limits);
    server->listen(QHostAddress::LocalHost, 0, m_identity);
    return server;
  }

  static ServerLimits mainLimits() {
    ServerLimits limits;
    limits.maxHeaderBytes = kHeaderLimit;
    limits.maxJsonBodyBytes = kJsonLimit;
    limits.idleTimeout = 10s; // never reached by a passing test
    return limits;
  }

  static ServerLimits idleLimits() {
    ServerLimits limits = mainLimits();
    limits.idleTimeout = kIdle;
    limits.headTimeout = kIdle;
    limits.keepAliveTimeout = kIdle;
    return limits;
  }

  std::unique_ptr<TlsTestClient> connectClient(quint16 port) {
    auto client = std::make_unique<TlsTestClient>(port);
    if (!client->connectEncrypted())
      return nullptr;
    return client;
  }

  TlsTestClient::Response exchange(TlsTestClient &client, const QByteArray &request, bool toHead = false) {
    client.send(request);
    return client.readResponse(toHead).value_or(TlsTestClient::Response{});
  }

  SecurityContextResult m_identity;
  std::unique_ptr<HttpsServer> m_server;
  std::unique_ptr<LogCapture> m_log;
  std::shared_ptr<UploadRecord> m_upload = std::make_shared<UploadRecord>();
  bool m_gateUploads = false;
  bool m_gateOpen = false;
  int m_gatedStarted = 0;
  int m_gatedFinished = 0;

private Q_SLOTS:
  void initTestCase() {
    m_log = std::make_unique<LogCapture>();
    m_identity = generateSecurityContext();
    m_server = startServer(mainLimits());
    QVERIFY(m_server->isListening());
    QVERIFY(m_server->serverPort() != 0);
  }

  void init() {
    m_gateOpen = false;
    m_gateUploads = false;
    m_upload = std::make_shared<UploadRecord>();
  }

  void cleanup() {
    m_gateOpen = true; // frees any handler a failed test left waiting
    QVERIFY(TlsTestClient::waitFor([this] { return m_server->connectionCount() == 0; }));
  }

  void routerMatching_data() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("route"); // which handler answers; empty for none

    QTest::newRow("first of two equal routes") << QByteArray("GET") << QStringLiteral("/a") << QByteArray("1");
    QTest::newRow("method in lower case") << QByteArray("get") << QStringLiteral("/a") << QByteArray("1");
    QTest::newRow("other method, same path") << QByteArray("POST") << QStringLiteral("/a") << QByteArray("2");
    QTest::newRow("HEAD via GET") << QByteArray("HEAD") << QStringLiteral("/a") << QByteArray("1");
    QTest::newRow("own HEAD route first") << QByteArray("HEAD") << QStringLiteral("/b") << QByteArray("4");
    QTest::newRow("GET after a HEAD route") << QByteArray("GET") << QStringLiteral("/b") << QByteArray("5");
    QTest::newRow("no HEAD for POST") << QByteArray("HEAD") << QStringLiteral("/c") << QByteArray();
    QTest::newRow("unknown method") << QByteArray("PUT") << QStringLiteral("/a") << QByteArray();
    QTest::newRow("path is case-sensitive") << QByteArray("GET") << QStringLiteral("/A") << QByteArray();
  }

  void routerMatching() {
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, route);
    const auto answer = [](QByteArray tag) {
      return [tag](const HttpRequest &, BodyStream &) -> QCoro::Task<HttpResponse> {
        co_return HttpResponse::text(200, tag);
      };
    };
    HttpRouter router;
    router.add("GET", "/a", answer("1"));
    router.add("post", "/a", answer("2"));
    router.add("GET", "/a", answer("3"));
    router.add("HEAD", "/b", answer("4"));
    router.add("GET", "/b", answer("5"));
    router.add("POST", "/c", answer("6"));
    const RouteHandler *handler = router.find(method, path);
    QCOMPARE(handler != nullptr, !route.isEmpty());
    if (!handler)
      return;
    BodyStream body = BodyStream::fromBytes({});
    QCOMPARE(runTask((*handler)(HttpRequest{}, body)).body, route);
  }

  void bodyFromBytes_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<bool>("tooLarge");
    QTest::newRow("within limit") << QByteArray("abc") << qint64(3) << false;
    QTest::newRow("over limit") << QByteArray("abcd") << qint64(3) << true;
    QTest::newRow("empty") << QByteArray() << qint64(0) << false;
  }

  void bodyFromBytes() {
    QFETCH(QByteArray, content);
    QFETCH(qint64, limit);
    QFETCH(bool, tooLarge);
    BodyStream body = BodyStream::fromBytes(content);
    QCOMPARE(body.atEnd(), content.isEmpty());
    QCOMPARE(body.declaredLength(), std::optional<quint64>(content.size()));
    try {
      QCOMPARE(runTask(body.readAll(limit)), content);
      QVERIFY(!tooLarge);
      QVERIFY(body.atEnd());
      QCOMPARE(runTask(body.next()), std::optional<QByteArray>());
    } catch (const PayloadTooLarge &) {
      QVERIFY(tooLarge);
    }
  }

  void routing_data() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("GET") << QByteArray("GET") << QByteArray("/hello") << 200 << QByteArray("hello world");
    QTest::newRow("method is case-insensitive")
        << QByteArray("get") << QByteArray("/hello") << 200 << QByteArray("hello world");
    QTest::newRow("unknown path") << QByteArray("GET") << QByteArray("/nope") << 404 << QByteArray("Route not found");
    QTest::newRow("wrong method") << QByteArray("POST") << QByteArray("/hello") << 404 << QByteArray("Route not found");
    QTest::newRow("path is exact") << QByteArray("GET") << QByteArray("/hello/") << 404
                                   << QByteArray("Route not found");
    QTest::newRow("decoded path and query")
        << QByteArray("GET") << QByteArray("/qu%65ry?x=1&deviceToken=a%20b%2Bc") << 200 << QByteArray("a b+c|/query");
    QTest::newRow("peer address") << QByteArray("GET") << QByteArray("/ip") << 200 << QByteArray("127.0.0.1");
  }

  void routing() {
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    auto client = connectClient(m_server->serverPort());
    QVERIFY(client);
    const auto response = exchange(*client, method + ' ' + target + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    QCOMPARE(response.status, status);
    QCOMPARE(response.body, body);
    QCOMPARE(response.header("content-type"), QByteArray("text/plain"));
    QCOMPARE(response.header("content-length"), QByteArray::number(body.size()));
    QVERIFY(!response.hasHeader("connection"));
  }

  void headMirrorsGet_data() {
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("headers");
    QTest::newRow("text") << QByteArray("/hello") << QByteArray();
    QTest::newRow("gzip") << QByteArray("/big") << QByteArray("Accept-Encoding: gzip\r\n");
    QTest::newRow("empty") << QByteArray("/empty") << QByteArray();
    QTest::newRow("no route") << QByteArray("/nope") << QByteArray();
  }

  void headMirrorsGet() {
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, headers);
    auto client = connectClient(m_server->serverPort());
    QVERIFY(client);
    const auto viaGet = exchange(*client, get(target, headers));
    const auto viaHead = exchange(*client, "HEAD " + target + " HTTP/1.1\r\n" + headers + "\r\n", true);
    QVERIFY(viaGet.status != 0);
    QCOMPARE(viaHead.status, viaGet.status);
    QCOMPARE(viaHead.headers, viaGet.headers);
    QVERIFY(viaHead.body.isEmpty());
    // Nothing after the head: the next exchange on this connection still lines up.
    QCOMPARE(exchange(*client, get("/hello")).body, QByteArray("hello world"));
  }

  void requestErrors_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<QString>("logged");

    const QByteArray fill(2 * kHeaderLimit, 'a');
    QTest::newRow("garbage request line")
        << QByteArray("GARBAGE\r\n\r\n") << 400 << QByteArray("Bad Request") << true << QString();
    QTest::newRow("missing target") << QByteArray("GET  HTTP/1.1\r\n\r\n") << 400 << QByteArray("Bad Request") << true
                                    << QString();
    QTest::newRow("bad version") << QByteArray("GET /hello HTTQ/1.1\r\n\r\n") << 400 << QByteArray("Bad Request")
                                 << true << QString();
    QTest::newRow("oversized header") << get("/hello", "X-Fill: " + fill + "\r\n") << 431
                                      << QByteArray("Request Header Fields Too Large") << true << QString();
    QTest::newRow("oversized unfinished header") << QByteArray("GET /hello HTTP/1.1\r\nX-Fill: " + fill) << 431
                                                 << QByteArray("Request Header Fields Too Large") << true << QString();
    QTest::newRow("malformed header field")
        << get("/hello", "Bad Field: x\r\n") << 400 << QByteArray("Bad Request") << true << QString();
    const QByteArray echoHead = "POST /echo HTTP/1.1\r\n";
    QTest::newRow("negative length") << QByteArray(echoHead + "Content-Length: -1\r\n\r\n") << 400
                                     << QByteArray("Bad Request") << true << QString();
    QTest::newRow("length of 2^64") << QByteArray(echoHead + "Content-Length: 18446744073709551616\r\n\r\nab") << 400
                                    << QByteArray("Bad Request") << true << QString();
    QTest::newRow("two different lengths") << QByteArray(echoHead + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc")
                                           << 400 << QByteArray("Bad Request") << true << QString();
    QTest::newRow("the same length twice") << QByteArray(echoHead + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc")
                                           << 400 << QByteArray("Bad Request") << true << QString();
    QTest::newRow("length, then chunked")
        << QByteArray(echoHead + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({"abc"})) << 400
        << QByteArray("Bad Request") << true << QString();
    QTest::newRow("chunked, then length")
        << QByteArray(echoHead + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n" + chunked({"abc"})) << 400
        << QByteArray("Bad Request") << true << QString();
    QTest::newRow("coding without chunked") << QByteArray(echoHead + "Transfer-Encoding: gzip\r\n\r\nabc") << 400
                                            << QByteArray("Bad Request") << true << QString();
    QTest::newRow("chunk size overflows")
        << QByteArray(echoHead + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nab\r\n0\r\n\r\n") << 400
        << QByteArray("Bad Request") << true << QStringLiteral("POST /echo from 127.0.0.1 refused");
    QTest::newRow("chunk data longer than its size")
        << QByteArray(echoHead + "Transfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n0\r\n\r\n") << 400
        << QByteArray("Bad Request") << true << QStringLiteral("POST /echo from 127.0.0.1 refused");
    QTest::newRow("json over limit") << post("/json", QByteArray(kJsonLimit + 1, ' ')) << 413
                                     << QByteArray("Payload Too Large") << true << QString();
    QTest::newRow("chunked json over limit")
        << QByteArray("POST /json HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      chunked({QByteArray(kJsonLimit / 2, ' '), QByteArray(kJsonLimit / 2 + 1, ' ')}))
        << 413 << QByteArray("Payload Too Large") << true << QString();
    QTest::newRow("malformed chunk") << QByteArray("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")
                                     << 400 << QByteArray("Bad Request") << true
                                     << QStringLiteral("POST /echo from 127.0.0.1 refused");
    QTest::newRow("malformed chunk, handler answers 500 itself")
        << QByteArray("POST /count500 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n") << 400
        << QByteArray("Bad Request") << true << QString();
    QTest::newRow("json at limit") << post("/json", "[1]" + QByteArray(kJsonLimit - 3, ' ')) << 200
                                   << QByteArray(R"({"received":[1]})") << false << QString();
    QTest::newRow("handler throws a format error") << post("/throw", {}) << 400 << QByteArray("Bad Request") << false
                                                   << QStringLiteral("POST /throw from 127.0.0.1 refused: bad record");
    QTest::newRow("handler throws our own error") << post("/fault", {}) << 500 << QByteArray("Internal Server Error")
                                                  << false << QStringLiteral("POST /fault from 127.0.0.1 failed: oops");
    QTest::newRow("field of the wrong type") << post("/record", R"({"name":5})") << 400 << QByteArray("Bad Request")
                                             << false << QStringLiteral("POST /record from 127.0.0.1 refused");
    QTest::newRow("not an object") << post("/record", "[]") << 400 << QByteArray("Bad Request") << false
                                   << QStringLiteral("POST /record from 127.0.0.1 refused");
    QTest::newRow("record read") << post("/record", R"({"name":"x"})") << 200 << QByteArray("x") << false << QString();
    QTest::newRow("handler throws a json error") << get("/nlohmann") << 500 << QByteArray("Internal Server Error")
                                                 << false << QStringLiteral("GET /nlohmann from 127.0.0.1 failed");
    QTest::newRow("invalid json") << post("/json", "{") << 400 << QByteArray("Bad Request") << false
                                  << QStringLiteral("POST /json from 127.0.0.1 refused");
  }

  void requestErrors() {
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, closes);
    QFETCH(QString, logged);
    m_log->take();
    auto client = connectClient(m_server->serverPort());
    QVERIFY(client);
    const auto response = exchange(*client, request);
    QCOMPARE(response.status, status);
    QCOMPARE(response.body, body);
    if (status != 200)
      QCOMPARE(response.header("content-type"), QByteArray("text/plain"));
    QCOMPARE(response.header("connection") == "close", closes);
    QCOMPARE(client->waitForDisconnected(closes ? TlsTestClient::kDefaultWaitMs : 100), closes);
    const QString log = QString::fromUtf8(m_log->take());
    if (logged.isEmpty())
      QVERIFY2(!log.contains(QStringLiteral(" failed")), qPrintable(log));
    else
      QVERIFY2(log.contains(logged), qPrintable(log));
  }

  void gzip_data() {
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("acceptEncoding");
    QTest::addColumn<bool>("compressed");
    QTest::addColumn<QByteArray>("plain");

    const QByteArray big = bigText();
    QTest::newRow("gzip") << QByteArray("/big") << QByteArray("gzip") << true << big;
    QTest::newRow("among others") << QByteArray("/big") << QByteArray("deflate, gzip;q=0.5, br") << true << big;
    QTest::newRow("any case") << QByteArray("/hello") << QByteArray("GZip") << true << QByteArray("hello world");
    QTest::newRow("refused by weight") << QByteArray("/big") << QByteArray("gzip;q=0") << false << big;
    QTest::newRow("other codings") << QByteArray("/big") << QByteArray("deflate, br") << false << big;
    QTest::newRow("no header") << QByteArray("/big") << QByteArray() << false << big;
    QTest::newRow("empty body") << QByteArray("/empty") << QByteArray("gzip") << false << QByteArray();
    QTest::newRow("error page") << QByteArray("/nope") << QByteArray("gzip") << true << QByteArray("Route not found");
  }

  void gzip() {
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, acceptEncoding);
    QFETCH(bool, compressed);
    QFETCH(QByteArray, plain);
    auto client = connectClient(m_server->serverPort());
    QVERIFY(client);
    const QByteArray header = acceptEncoding.isNull() ? QByteArray() : "Accept-Encoding: " + acceptEncoding + "\r\n";
    const auto response = exchange(*client, get(target, header));
    QVERIFY(response.status != 0);
    QCOMPARE(response.header("content-length"), QByteArray::number(response.body.size()));
    if (!compressed) {
      QVERIFY(!response.hasHeader("content-encoding"));
      QCOMPARE(response.body, plain);
      return;
    }
    QCOMPARE(response.header("content-encoding"), QByteArray("gzip"));
    QVERIFY(response.body.startsWith("\x1f\x8b")); // gzip magic, not a bare zlib stream
    QCOMPARE(gzipDecompress(response.body, 1 << 20).value_or("(not gzip)"), plain);
    if (plain.size() > 1000)
      QVERIFY(response.body.size() < plain.size() / 4);
  }

  void keepAlive_data() {
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("firstBody");
    QTest::addColumn<bool>("closes");

    QTest::newRow("plain GET") << get("/hello") << QByteArray("hello world") << false;
    QTest::newRow("body read in full") << post("/echo", "hello") << QByteArray("hello") << false;
    QTest::newRow("chunked body read in full")
        << QByteArray("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({"ab", "cd"}))
        << QByteArray("abcd") << false;
    QTest::newRow("error answer") << get("/nope") << QByteArray("Route not found") << false;
    QTest::newRow("client asks to close")
        << get("/hello", "Connection: close\r\n") << QByteArray("hello world") << true;
    QTest::newRow("handler asks to close") << get("/bye") << QByteArray("bye") << true;
    QTest::newRow("HTTP/1.0") << QByteArray("GET /hello HTTP/1.0\r\n\r\n") << QByteArray("hello world") << true;
    QTest::newRow("HTTP/1.0 keep-alive") << QByteArray("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
                                         << QByteArray("hello world") << false;
    QTest::newRow("body left unread") << post("/ignore", QByteArray(100000, 'x')) << QByteArray("ignored") << true;
  }

  void keepAlive() {
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, firstBody);
    QFETCH(bool, closes);
    auto client = connectClient(m_server->serverPort());
    QVERIFY(client);
    const auto response = exchange(*client, first);
    QCOMPARE(response.body, firstBody);
    QCOMPARE(response.header("connection") == "close", closes);
    if (closes) {
      QVERIFY(client->waitForDisconnected());
      return;
    }
    QCOMPARE(m_server->connectionCount(), 1);
    QCOMPARE(exchange(*client, get("/hello")).body, QByteArray("hello world"));
    QVERIFY(client->isConnected());
  }

  // A write that fits the gathering buffer is all taken at once, and the
  // socket (its send buffer kept tiny) can only take the peer's first window
  // of it before the reader, on this same thread, has had a turn. Closing at
  // once must wait for the rest and send it before the close.
  void closingSendsWhatWasGathered() {
    struct Listener final : QTcpServer {
      std::function<void(qintptr)> accepted;
      void incomingConnection(qintptr descriptor) override { accepted(descriptor); }
    };
    std::unique_ptr<TlsStream> writer;
    Listener listener;
    listener.accepted = [&](qintptr descriptor) {
      const int tiny = 4096;
      ::setsockopt(int(descriptor), SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
      writer = std::make_unique<TlsStream>(descriptor,
                                           TlsContext::server(m_identity.certificatePem, m_identity.privateKeyPem));
    };
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    TlsStream reader(QHostAddress::LocalHost, listener.serverPort(), TlsContext::client());
    QVERIFY(TlsTestClient::waitFor([&] { return reader.isEncrypted() && writer && writer->isEncrypted(); }));

    const QByteArray data = TlsTestClient::patternBytes(0, TlsStream::kGatheredWriteBytes - 8 * 1024);
    QVERIFY(data.size() >= TlsStream::kGatherFromBytes);
    writer->write(data);
    writer->disconnectFromHost();
    QByteArray got;
    QVERIFY(TlsTestClient::waitFor([&] {
      got += reader.read(reader.bytesAvailable());
      return reader.isClosed() && reader.bytesAvailable() == 0;
    }));
    QVERIFY(writer->isClosed());
    QCOMPARE(got.size(), data.size());
    QVERIFY(got == data);
  }

  void pipelinedRequests() {
    auto client = connectClient(m_server->serverPort());
    QVERIFY(client);
    client->send(post("/echo", "one") + get("/hello") + post("/echo", "three"));
    QCOMPARE(client->readResponse().value_or(TlsTestClient::Response{}).body, QByteArray("one"));
    QCOMPARE(client->readResponse().value_or(TlsTestClient::Response{}).body, QByteArray("hello world"));
    QCOMPARE(client->readResponse().value_or(TlsTestClient::Response{}).body, QByteArray("three"));
  }

  void chunkedBody_data() {
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray head = "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    QTest::newRow("one write") << QList<QByteArray>{head + chunked({"Hello, ", "chunked ", "world"})}
                               << QByteArray("Hello, chunked world");
    QTest::newRow("split inside chunk headers and data")
        << QList<QByteArray>{head + "5\r", "\nHel", "lo\r\n", "1;ext=1\r\n!\r\n0\r", "\n\r\n"} << QByteArray("Hello!");
    QTest::newRow("trailer") << QList<QByteArray>{head + "3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n"} << QByteArray("abc");
    QTest::newRow("empty") << QList<QByteArray>{head + "0\r\n\r\n"} << QByteArray();
  }

  void chunkedBody() {
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QByteArray, expected);
    auto client = connectClient(m_server->serverPort());
    QVERIFY(client);
    for (const QByteArray &piece : pieces) {
      client->send(piece);
      QTest::qWait(20); // each piece reaches the server on its own
    }
    const auto response = client->readResponse();
    QVERIFY(response);
    QCOMPARE(response->status, 200);
    QCOMPARE(response->body, expected);
    QCOMPARE(exchange(*client, get("/hello")).status, 200);
  }

  void expectContinue() {
    auto client = connectClient(m_server->serverPort());
    QVERIFY(client);
    client->send("POST /echo HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    const auto interim = client->readResponse();
    QVERIFY(interim);
    QCOMPARE(interim->status, 100);
    client->send("hello");
    const auto response = client->readResponse();
    QVERIFY(response);
    QCOMPARE(response->body, QByteArray("hello"));
  }

  void largeBodyStreams_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("isChunked");
    QTest::newRow("64 MiB with Content-Length") << qint64(64) * 1024 * 1024 << false;
    QTest::newRow("40 MiB chunked") << qint64(40) * 1024 * 1024 << true;
  }

  void largeBodyStreams() {
    QFETCH(qint64, size);
    QFETCH(bool, isChunked);
    m_gateUploads = true;
    auto client = connectClient(m_server->serverPort());
    QVERIFY(client);
    client->send(isChunked ? QByteArray("POST /count HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
                           : "POST /count HTTP/1.1\r\nContent-Length: " + QByteArray::number(size) + "\r\n\r\n");
    client->startStreaming(size, isChunked);

    // The handler holds after its first chunk. The server must stop taking
    // bytes: the client gets stuck with most of the body unsent.
    QVERIFY(TlsTestClient::waitFor([this] { return m_upload->chunks == 1; }));
    qint64 lastStreamed = -1;
    QElapsedTimer waiting;
    waiting.start();
    while (client->streamed() != lastStreamed && waiting.elapsed() < 10000) {
      lastStreamed = client->streamed();
      TlsTestClient::waitFor([] { return false; }, 200);
    }
    QCOMPARE(m_upload->chunks, 1);
    QVERIFY2(client->streamed() < kInFlightBound, qPrintable(QString::number(client->streamed())));

    m_gateOpen = true;
    const auto response = client->readResponse(false, 60000);
    QVERIFY(response);
    QCOMPARE(response->status, 200);
    QVERIFY(client->streamingDone());
    QCOMPARE(m_upload->bytes, size);
    QCOMPARE(m_upload->crc, client->streamedCrc());
    QVERIFY(m_upload->maxChunk <= HttpsConnection::kMaxBodyChunkBytes);
    QVERIFY(m_upload->chunks >= size / HttpsConnection::kMaxBodyChunkBytes);
    const ordered_json reply = json_read::parse(response->body);
    QCOMPARE(reply.at("bytes").get<qint64>(), size);
    // The connection is reusable after a fully streamed body.
    QCOMPARE(exchange(*client, get("/hello")).status, 200);
  }

  // A big body coming slower than the low-water mark fills: the bytes held
  // back are news all the same, and restart the idle time-out.
  void slowLargeBodyIsNotIdle() {
    ServerLimits limits = mainLimits();
    limits.idleTimeout = std::chrono::milliseconds(300);
    auto server = startServer(limits);
    auto client = connectClient(server->serverPort());
    QVERIFY(client);
    const qint64 size = 4 * HttpsConnection::kBodyLowWaterBytes;
    client->send("POST /count HTTP/1.1\r\nContent-Length: " + QByteArray::number(size) + "\r\n\r\n");
    // Less than the mark in each idle time-out, over several of them.
    const QByteArray piece(qsizetype(HttpsConnection::kBodyLowWaterBytes / 8), 'b');
    qint64 sent = 0;
    QElapsedTimer trickling;
    trickling.start();
    while (trickling.elapsed() < 4 * limits.idleTimeout.count() && client->isConnected()) {
      client->send(piece);
      sent += piece.size();
      TlsTestClient::waitFor([&] { return !client->isConnected(); }, 100);
    }
    QVERIFY(client->isConnected());
    client->send(QByteArray(size - sent, 'b'));
    const auto response = client->readResponse();
    QVERIFY(response);
    QCOMPARE(response->status, 200);
    QCOMPARE(m_upload->bytes, size);
  }

  void clientLeavesMidBody() {
    auto client = connectClient(m_server->serverPort());
    QVERIFY(client);
    client->send("POST /count HTTP/1.1\r\nContent-Length: " + QByteArray::number(10 * 1024 * 1024) + "\r\n\r\n");
    client->startStreaming(1024 * 1024);
    QVERIFY(TlsTestClient::waitFor([&] { return client->streamingDone() && m_upload->bytes > 0; }));
    client->socket().abort();
    QVERIFY(TlsTestClient::waitFor([this] { return m_upload->finished; }));
    QVERIFY(m_upload->threw);
    QVERIFY(m_upload->bytes <= 1024 * 1024);
    QVERIFY(TlsTestClient::waitFor([this] { return m_server->connectionCount() == 0; }));
    auto next = connectClient(m_server->serverPort());
    QVERIFY(next);
    QCOMPARE(exchange(*next, get("/hello")).status, 200);
  }

  void responseDroppedWhenClientLeft() {
    m_gatedStarted = m_gatedFinished = 0;
    auto client = connectClient(m_server->serverPort());
    QVERIFY(client);
    client->send(get("/gated"));
    QVERIFY(TlsTestClient::waitFor([this] { return m_gatedStarted == 1; }));
    client->socket().abort();
    QVERIFY(TlsTestClient::waitFor([this] { return m_server->connectionCount() == 0; }));
    m_gateOpen = true;
    QVERIFY(TlsTestClient::waitFor([this] { return m_gatedFinished == 1; }));
    auto next = connectClient(m_server->serverPort());
    QVERIFY(next);
    QCOMPARE(exchange(*next, get("/hello")).status, 200);
  }

  void idleTimeout_data() {
    QTest::addColumn<QString>("stage");
    QTest::newRow("no handshake") << QStringLiteral("tcp");
    QTest::newRow("no request") << QStringLiteral("tls");
    QTest::newRow("partial head") << QStringLiteral("partial");
    QTest::newRow("between requests") << QStringLiteral("kept");
    QTest::newRow("body stalls") << QStringLiteral("body");
  }

  void idleTimeout() {
    QFETCH(QString, stage);
    auto server = startServer(idleLimits());
    QElapsedTimer elapsed;
    if (stage == QLatin1String("tcp")) {
      QTcpSocket raw;
      raw.setProxy(QNetworkProxy::NoProxy);
      raw.connectToHost(QHostAddress::LocalHost, server->serverPort());
      QVERIFY(TlsTestClient::waitFor([&] { return raw.state() == QAbstractSocket::ConnectedState; }));
      elapsed.start();
      QVERIFY(TlsTestClient::waitFor([&] { return raw.state() == QAbstractSocket::UnconnectedState; }));
      QVERIFY(elapsed.elapsed() >= kIdle.count() * 8 / 10);
      return;
    }
    auto client = connectClient(server->serverPort());
    QVERIFY(client);
    if (stage == QLatin1String("partial"))
      client->send("GET /hello HTTP/1.1\r\nHost: x\r\n");
    if (stage == QLatin1String("kept"))
      QCOMPARE(exchange(*client, get("/hello")).status, 200);
    if (stage == QLatin1String("body")) {
      client->send("POST /count HTTP/1.1\r\nContent-Length: 1000\r\n\r\n0123456789");
      QVERIFY(TlsTestClient::waitFor([this] { return m_upload->bytes == 10; }));
    }
    elapsed.start();
    QVERIFY(client->waitForDisconnected());
    QVERIFY(elapsed.elapsed() >= kIdle.count() * 8 / 10);
    QVERIFY(client->pending().isEmpty());
    if (stage == QLatin1String("body")) {
      QVERIFY(TlsTestClient::waitFor([this] { return m_upload->finished; }));
      QVERIFY(m_upload->threw);
    }
    QCOMPARE(server->connectionCount(), 0);
  }

  void waitingHandlerIsNotTimedOut() {
    auto server = startServer(idleLimits());
    auto client = connectClient(server->serverPort());
    QVERIFY(client);
    const auto response = exchange(*client, get("/slow"));
    QCOMPARE(response.status, 200);
    QCOMPARE(response.body, QByteArray("late"));
  }

  void connectionLimit() {
    ServerLimits limits = mainLimits();
    limits.maxConnections = 2;
    auto server = startServer(limits);
    auto first = connectClient(server->serverPort());
    auto second = connectClient(server->serverPort());
    QVERIFY(first && second);
    QVERIFY(TlsTestClient::waitFor([&] { return server->connectionCount() == 2; }));

    TlsTestClient refused(server->serverPort());
    if (refused.connectEncrypted())
      refused.send(get("/hello"));
    QVERIFY(refused.waitForDisconnected());
    QVERIFY(!refused.readResponse(false, 50));
    QCOMPARE(server->connectionCount(), 2);
    QCOMPARE(exchange(*first, get("/hello")).status, 200);

    first->socket().disconnectFromHost();
    QVERIFY(TlsTestClient::waitFor([&] { return server->connectionCount() == 1; }));
    auto third = connectClient(server->serverPort());
    QVERIFY(third);
    QCOMPARE(exchange(*third, get("/hello")).status, 200);
  }

  void deadlines_data() {
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("headMs");
    QTest::addColumn<int>("keepAliveMs");
    QTest::addColumn<bool>("closes"); // false: the request is answered

    // The idle time-out stays far off: a byte arrives every kTrickle.
    QTest::newRow("trickled handshake") << QStringLiteral("handshake") << 500 << 10000 << true;
    QTest::newRow("trickled first head") << QStringLiteral("first head") << 500 << 10000 << true;
    QTest::newRow("trickled head of a kept-alive request") << QStringLiteral("later head") << 500 << 10000 << true;
    QTest::newRow("silent kept-alive connection") << QStringLiteral("keep-alive") << 10000 << 500 << true;
    QTest::newRow("trickled body outlasts the head deadline") << QStringLiteral("body") << 300 << 10000 << false;
  }

  void deadlines() {
    QFETCH(QString, scenario);
    QFETCH(int, headMs);
    QFETCH(int, keepAliveMs);
    QFETCH(bool, closes);
    ServerLimits limits = mainLimits();
    limits.headTimeout = std::chrono::milliseconds(headMs);
    limits.keepAliveTimeout = std::chrono::milliseconds(keepAliveMs);
    auto server = startServer(limits);
    const int deadlineMs = scenario == QLatin1String("keep-alive") ? keepAliveMs : headMs;
    const QByteArray endlessHead = "GET /hello HTTP/1.1\r\nX-Slow: " + QByteArray(1000, 'a');

    QElapsedTimer sinceStart; // from the moment the deadline starts, or a little before
    if (scenario == QLatin1String("handshake")) {
      QTcpSocket raw;
      raw.setProxy(QNetworkProxy::NoProxy);
      sinceStart.start();
      raw.connectToHost(QHostAddress::LocalHost, server->serverPort());
      QVERIFY(TlsTestClient::waitFor([&] { return raw.state() == QAbstractSocket::ConnectedState; }));
      // A TLS record header announcing a long ClientHello, then its bytes one by one.
      const QByteArray hello = QByteArray("\x16\x03\x01\x02\x00", 5) + QByteArray(512, '\x01');
      for (qsizetype i = 0; i < hello.size() && raw.state() == QAbstractSocket::ConnectedState; ++i) {
        raw.write(hello.mid(i, 1));
        TlsTestClient::waitFor([&] { return raw.state() != QAbstractSocket::ConnectedState; }, kTrickle.count());
      }
      QCOMPARE(raw.state(), QAbstractSocket::UnconnectedState);
      QVERIFY2(sinceStart.elapsed() >= deadlineMs * 8 / 10, qPrintable(QString::number(sinceStart.elapsed())));
      QVERIFY(sinceStart.elapsed() < deadlineMs + kDeadlineSlackMs);
      return;
    }

    sinceStart.start();
    auto client = connectClient(server->serverPort());
    QVERIFY(client);
    QByteArray trickled;
    if (scenario == QLatin1String("first head")) {
      trickled = endlessHead;
    } else if (scenario == QLatin1String("body")) {
      client->send("POST /count HTTP/1.1\r\nContent-Length: 20\r\n\r\n");
      trickled = QByteArray(20, 'b');
    } else {
      QCOMPARE(exchange(*client, get("/hello")).status, 200);
      if (scenario == QLatin1String("later head")) {
        QTest::qWait(deadlineMs / 2); // the head's own deadline starts with its first byte, not before
        trickled = endlessHead;
      }
      sinceStart.start();
    }
    for (qsizetype i = 0; i < trickled.size() && client->isConnected(); ++i) {
      client->send(trickled.mid(i, 1));
      TlsTestClient::waitFor([&] { return !client->isConnected(); }, kTrickle.count());
    }
    if (!closes) {
      const auto response = client->readResponse();
      QVERIFY(response);
      QCOMPARE(response->status, 200);
      QCOMPARE(m_upload->bytes, qint64(20));
      QVERIFY(sinceStart.elapsed() > headMs);
      return;
    }
    QVERIFY(client->waitForDisconnected());
    QVERIFY2(sinceStart.elapsed() >= deadlineMs * 8 / 10, qPrintable(QString::number(sinceStart.elapsed())));
    QVERIFY2(sinceStart.elapsed() < deadlineMs + kDeadlineSlackMs, qPrintable(QString::number(sinceStart.elapsed())));
    QVERIFY(client->pending().isEmpty());
  }

  void perAddressLimitAndEviction() {
    ServerLimits limits = mainLimits();
    limits.maxConnections = 4;
    limits.maxConnectionsPerAddress = 3;
    auto server = startServer(limits);
    const quint16 port = server->serverPort();
    const auto open = [&](const char *source) {
      auto client = std::make_unique<TlsTestClient>(port);
      if (!client->connectEncrypted(TlsTestClient::kDefaultWaitMs, QHostAddress(QLatin1String(source))))
        return std::unique_ptr<TlsTestClient>();
      // Served, so it is a connection the server holds.
      if (exchange(*client, get("/hello")).status != 200)
        return std::unique_ptr<TlsTestClient>();
      return client;
    };
    const auto refused = [&](const char *source) {
      TlsTestClient client(port);
      if (client.connectEncrypted(TlsTestClient::kDefaultWaitMs, QHostAddress(QLatin1String(source))))
        client.send(get("/hello"));
      return client.waitForDisconnected() && !client.readResponse(false, 50);
    };

    auto a1 = open("127.0.0.2");
    auto a2 = open("127.0.0.2");
    auto a3 = open("127.0.0.2");
    QVERIFY(a1 && a2 && a3);
    QVERIFY(refused("127.0.0.2")); // its own limit, with room left in total
    auto b1 = open("127.0.0.3");
    QVERIFY(b1);
    QCOMPARE(server->openCount(), 4);

    // Full: a newcomer takes the oldest idle place of the address holding most.
    m_gatedStarted = 0;
    a1->send(get("/gated"));
    QVERIFY(TlsTestClient::waitFor([this] { return m_gatedStarted == 1; }));
    auto c1 = open("127.0.0.4");
    QVERIFY(c1);
    QVERIFY(a2->waitForDisconnected()); // a1 is inside a request
    QVERIFY(a1->isConnected() && a3->isConnected() && b1->isConnected());
    auto b2 = open("127.0.0.3"); // holds 1, 127.0.0.2 still 2
    QVERIFY(b2);
    QVERIFY(a3->waitForDisconnected());
    QVERIFY(refused("127.0.0.3")); // holds 2 now: nobody holds more
    QCOMPARE(server->openCount(), 4);
    m_gateOpen = true;
    const auto gated = a1->readResponse();
    QVERIFY(gated);
    QCOMPARE(gated->body, QByteArray("through the gate"));
    for (auto *client : {b1.get(), b2.get(), c1.get()})
      QCOMPARE(exchange(*client, get("/hello")).status, 200);
  }

  void handshakesHoldPlacesToo() {
    ServerLimits limits = mainLimits();
    limits.maxConnections = 2;
    auto server = startServer(limits);
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < 2; ++i) {
      auto raw = std::make_unique<QTcpSocket>();
      raw->setProxy(QNetworkProxy::NoProxy);
      QVERIFY(raw->bind(QHostAddress(QStringLiteral("127.0.0.2"))));
      raw->connectToHost(QHostAddress::LocalHost, server->serverPort());
      QVERIFY(TlsTestClient::waitFor([&] { return server->openCount() == i + 1; }));
      silent.push_back(std::move(raw));
    }
    QCOMPARE(server->connectionCount(), 0);
    auto client = std::make_unique<TlsTestClient>(server->serverPort());
    QVERIFY(client->connectEncrypted(TlsTestClient::kDefaultWaitMs, QHostAddress(QStringLiteral("127.0.0.3"))));
    QCOMPARE(exchange(*client, get("/hello")).status, 200);
    QVERIFY(TlsTestClient::waitFor([&] { return silent[0]->state() == QAbstractSocket::UnconnectedState; }));
    QCOMPARE(silent[1]->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(server->openCount(), 2);
  }

  // Accepting rests after a run of connections in one turn; it must resume.
  void burstsLargerThanOneTurnAreAllAccepted() {
    constexpr int kBurst = 3 * TlsListener::kAcceptsPerTurn + 5;
    ServerLimits limits = mainLimits();
    limits.maxConnectionsPerAddress = kBurst + 1;
    auto server = startServer(limits);
    std::vector<std::unique_ptr<QTcpSocket>> burst;
    for (int i = 0; i < kBurst; ++i) {
      burst.push_back(std::make_unique<QTcpSocket>());
      burst.back()->setProxy(QNetworkProxy::NoProxy);
      burst.back()->connectToHost(QHostAddress::LocalHost, server->serverPort());
    }
    QVERIFY2(TlsTestClient::waitFor([&] { return server->openCount() == kBurst; }),
             qPrintable(QString::number(server->openCount())));
    auto client = connectClient(server->serverPort());
    QVERIFY(client);
    QCOMPARE(exchange(*client, get("/hello")).status, 200);
  }

  void refusalsAreLoggedOncePerSecond_data() {
    QTest::addColumn<bool>("handshakeFails");
    QTest::addColumn<QString>("line");
    QTest::newRow("refused") << false << QStringLiteral("127.0.0.2 holds 1 connections, refusing another");
    QTest::newRow("failed handshake") << true << QStringLiteral("127.0.0.2 failed its TLS handshake");
  }

  void refusalsAreLoggedOncePerSecond() {
    QFETCH(bool, handshakeFails);
    QFETCH(QString, line);
    ServerLimits limits = mainLimits();
    limits.maxConnectionsPerAddress = 1;
    auto server = startServer(limits);
    std::unique_ptr<TlsTestClient> holder;
    if (!handshakeFails) {
      holder = std::make_unique<TlsTestClient>(server->serverPort());
      QVERIFY(holder->connectEncrypted(TlsTestClient::kDefaultWaitMs, QHostAddress(QStringLiteral("127.0.0.2"))));
    }
    m_log->take();
    QElapsedTimer elapsed;
    elapsed.start();
    constexpr int kAttempts = 40;
    for (int i = 0; i < kAttempts; ++i) {
      QTcpSocket raw;
      raw.setProxy(QNetworkProxy::NoProxy);
      QVERIFY(raw.bind(QHostAddress(QStringLiteral("127.0.0.2"))));
      // Refused ones may close before they are seen connected.
      if (handshakeFails)
        connect(&raw, &QTcpSocket::connected, &raw, [&raw] { raw.write("not a TLS hello\r\n\r\n"); });
      raw.connectToHost(QHostAddress::LocalHost, server->serverPort());
      QVERIFY(TlsTestClient::waitFor([&] { return raw.state() == QAbstractSocket::UnconnectedState; }));
    }
    const qint64 seconds = elapsed.elapsed() / 1000;
    const int lines = int(QString::fromUtf8(m_log->take()).count(line));
    QVERIFY2(lines >= 1 && lines <= seconds + 1,
             qPrintable(QStringLiteral("%1 lines in %2 s").arg(lines).arg(seconds)));
    QVERIFY(!holder || holder->isConnected());
  }

  void hostileJsonBodies_data() {
    QTest::addColumn<QByteArray>("body");
    constexpr int kDeep = 5'000'000;
    QTest::newRow("10 MB of nested brackets") << QByteArray(kDeep, '[') + QByteArray(kDeep, ']');
    QTest::newRow("200 KB of nested brackets") << QByteArray(100'000, '[') + QByteArray(100'000, ']');
    QByteArray flat = "{";
    for (int i = 0; i < 100'000; ++i)
      flat += (i ? ",\"k" : "\"k") + QByteArray::number(i) + "\":0";
    QTest::newRow("flat object of 100,000 keys") << flat + '}';
  }

  void hostileJsonBodies() {
    QFETCH(QByteArray, body);
    auto client = connectClient(m_server->serverPort());
    QVERIFY(client);
    QElapsedTimer elapsed;
    elapsed.start();
    client->send(post("/record", body));
    const auto answer = client->readResponse(false, 60000);
    QVERIFY(answer);
    QVERIFY2(answer->status == 400 || answer->status == 413, qPrintable(QString::number(answer->status)));
    QVERIFY2(elapsed.elapsed() < kHostileBodyMs, qPrintable(QStringLiteral("%1 ms").arg(elapsed.elapsed())));
    auto next = connectClient(m_server->serverPort());
    QVERIFY(next);
    QCOMPARE(exchange(*next, get("/hello")).status, 200);
  }

  void servesBytesWithoutASocket_data() {
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<QByteArray>("lastBody");

    const QByteArray pair = post("/echo", "one") + get("/hello");
    QTest::newRow("pipelined pair in one piece")
        << QList<QByteArray>{pair} << QList<int>{200, 200} << QByteArray("hello world");
    QTest::newRow("split inside head and body") << QList<QByteArray>{pair.left(7), pair.mid(7, 40), pair.mid(47)}
                                                << QList<int>{200, 200} << QByteArray("hello world");
    QTest::newRow("expect 100-continue")
        << QList<QByteArray>{"POST /echo HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n", "ok"}
        << QList<int>{100, 200} << QByteArray("ok");
    QTest::newRow("chunked, then garbage")
        << QList<QByteArray>{"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({"ab"}) +
                             "BAD\r\n\r\n"}
        << QList<int>{200, 400} << QByteArray("Bad Request");
  }

  void servesBytesWithoutASocket() {
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QList<int>, statuses);
    QFETCH(QByteArray, lastBody);
    QPointer<MemoryStream> stream = new MemoryStream;
    for (const QByteArray &piece : pieces)
      stream->feed(piece);
    QByteArray written; // nothing is written once the stream has closed
    connect(stream, &ByteStream::disconnected, this, [&written, stream] { written = stream->takeWritten(); });
    QPointer<HttpsConnection> connection =
        new HttpsConnection(stream, std::make_shared<const HttpRouter>(makeRouter()), mainLimits());
    connection->start();
    QTest::qWait(0);
    if (stream)
      stream->closeFromPeer();
    QTRY_VERIFY(!connection);
    for (qsizetype i = 0; i < statuses.size(); ++i) {
      http::response_parser<http::string_body> parser;
      parser.eager(true);
      boost::beast::error_code ec;
      const std::size_t used = parser.put(boost::asio::const_buffer(written.constData(), written.size()), ec);
      QVERIFY2(!ec && parser.is_header_done(), written.constData());
      QCOMPARE(int(parser.get().result_int()), statuses.at(i));
      written.remove(0, qsizetype(used));
      if (i == statuses.size() - 1)
        QCOMPARE(QByteArray::fromStdString(parser.get().body()), lastBody);
    }
    QVERIFY2(written.isEmpty(), written.constData());
  }

  void listenFailures_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("port taken") << 0 << QStringLiteral("cannot listen");
    QTest::newRow("unreadable key") << 1 << QStringLiteral("unusable TLS identity");
    QTest::newRow("key of another certificate") << 2 << QStringLiteral("does not match");
  }

  void listenFailures() {
    QFETCH(int, kind);
    QFETCH(QString, message);
    SecurityContextResult identity = m_identity;
    if (kind == 1)
      identity.privateKeyPem = "-----BEGIN RSA PRIVATE KEY-----\nnot a key\n-----END RSA PRIVATE KEY-----\n";
    if (kind == 2)
      identity.privateKeyPem = generateSecurityContext().privateKeyPem;
    QTcpServer occupant;
    QVERIFY(occupant.listen(QHostAddress::LocalHost, 0));
    const quint16 port = kind == 0 ? occupant.serverPort() : 0;
    HttpsServer server{HttpRouter{}};
    try {
      server.listen(QHostAddress::LocalHost, port, identity);
      QFAIL("listen succeeded");
    } catch (const std::runtime_error &error) {
      QVERIFY2(QString::fromUtf8(error.what()).contains(message), error.what());
    }
  }

  void networkAccessManager() {
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    connect(&manager, &QNetworkAccessManager::sslErrors, this,
            [](QNetworkReply *reply, const QList<QSslError> &) { reply->ignoreSslErrors(); });
    const QUrl base(QStringLiteral("https://127.0.0.1:%1").arg(m_server->serverPort()));

    std::unique_ptr<QNetworkReply> big(manager.get(QNetworkRequest(base.resolved(QUrl("/big")))));
    QVERIFY(TlsTestClient::waitFor([&] { return big->isFinished(); }));
    QCOMPARE(big->error(), QNetworkReply::NoError);
    QCOMPARE(big->readAll(), bigText()); // Qt asked for gzip and inflated it

    QNetworkRequest request(base.resolved(QUrl("/json")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    std::unique_ptr<QNetworkReply> json(manager.post(request, R"({"a":[1,2]})"));
    QVERIFY(TlsTestClient::waitFor([&] { return json->isFinished(); }));
    QCOMPARE(json->error(), QNetworkReply::NoError);
    QCOMPARE(json->header(QNetworkRequest::ContentTypeHeader).toString(), QStringLiteral("application/json"));
    QCOMPARE(json->readAll(), QByteArray(R"({"received":{"a":[1,2]}})"));
  }

  void closingServerDropsConnections() {
    auto server = startServer(mainLimits());
    auto client = connectClient(server->serverPort());
    QVERIFY(client);
    QCOMPARE(exchange(*client, get("/hello")).status, 200);
    server.reset();
    QVERIFY(client->waitForDisconnected());
  }
};

QTEST_GUILESS_MAIN(HttpsServerTest)
#include "tst_https_server.moc"
