/*
 * Tests an HTTPS client against servers started on the local machine, and the redaction and
 * wrapping of its log as plain functions. A request is a coroutine: launch() runs it detached and
 * records its result and duration in a shared Captured, waitDone() turns the event loop until the
 * given ones have ended, and the test then compares that outcome with what the server saw. Several
 * requests can so be in flight at once, which the tests on queueing and cancelling need. The log
 * capture is shared by the whole class, so a test that reads the log empties it first with take().
 */
#include "config/api_route.h"
#include "net/cancel_token.h"
#include "net/client_config.h"
#include "net/client_error.h"
#include "net/http_client.h"
#include "net/http_client_log.h"
#include "support/client_test_servers.h"
#include "support/log_capture.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QTcpServer>
#include <QTemporaryFile>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

// Lets the enum be used as a test table column. It has to stand at global scope and before the
// first use of the type in addColumn or QFETCH.
Q_DECLARE_METATYPE(ClientError::Kind)

namespace {
// Time-outs are configuration; the tests use short ones.
constexpr qint64 kShortTimeoutMs = 300;
// Answers slower than the short time-outs, which must still not count as one.
constexpr int kSlowAnswerMs = 700;
// Upper bound for waiting on a result. It also serves as the client's time-out in tests where no
// time-out should be what ends the request.
constexpr int kWaitMs = 10000;
// Bound for work that used to take many seconds; generous for a loaded machine.
constexpr qint64 kFastEnoughMs = 3000;
constexpr qsizetype kMiB = 1024 * 1024;

// Uses one value for both the connect and the send time-out. The log stays off unless asked for,
// so ordinary tests do not fill the shared capture.
ClientConfig shortConfig(bool logging = false) { return {kShortTimeoutMs, kShortTimeoutMs, logging}; }

// One request's end, observed from outside so several can run at once.
struct Captured {
  // Once done is true, one of response and error is set; describe() relies on this when it reads
  // the response after finding no error.
  std::optional<ClientResponse> response;
  std::optional<ClientError> error;
  bool done = false;
  // Stays -1 until the request ends. It counts from launch(), so time spent waiting in the
  // client's queue is included.
  qint64 elapsedMs = -1;
  // Called once at the end if set; waitDone() hooks in here and takes the hook away again.
  std::function<void()> onDone;
};

// The result is held by shared pointer, by the caller and by the running coroutine. A test that
// returns early on a failed check therefore leaves the coroutine something valid to write to.
std::shared_ptr<Captured> launch(QCoro::Task<ClientResponse> task) {
  auto captured = std::make_shared<Captured>();
  QElapsedTimer clock;
  clock.start();
  // Everything is passed as a parameter and nothing is captured: the lambda object is gone at the
  // end of this statement, while the coroutine may run on much longer. Parameters are moved or
  // copied into the coroutine's frame and live as long as it does; captures would dangle after the
  // first suspension. The returned task is dropped, and the coroutine goes on without it.
  [](QCoro::Task<ClientResponse> running, std::shared_ptr<Captured> out, QElapsedTimer started) -> QCoro::Task<> {
    try {
      out->response = co_await std::move(running);
    } catch (const ClientError &error) {
      // Only the client's own error type is caught. After any other exception done stays false,
      // and the test sees it as a request that never ended.
      out->error = error;
    }
    // Duration and done must be set before the hook is called, because the hook checks done to
    // decide whether the loop may stop.
    out->elapsedMs = started.elapsed();
    out->done = true;
    if (out->onDone)
      out->onDone();
  }(std::move(task), captured, clock);
  return captured;
}

// Runs the event loop until all are done (QTest::qWaitFor would sleep between
// rounds and slow every upload down).
bool waitDone(const QList<std::shared_ptr<Captured>> &all, int timeoutMs = kWaitMs) {
  // Returns true if the given requests have ended in time, whether well or badly; the caller still
  // has to look at the outcome.
  const auto allDone = [&] {
    return std::all_of(all.cbegin(), all.cend(), [](const auto &one) { return one->done; });
  };
  // Needed for requests that ended before the wait began: their hook would not be called any more,
  // and the loop would run until the time-out.
  if (allDone())
    return true;
  QEventLoop loop;
  for (const auto &one : all)
    one->onDone = [&] {
      if (allDone())
        loop.quit();
    };
  // The time-out merely stops the loop; whether the wait succeeded is decided by the final check.
  // With the loop as context object, the timer does nothing once the loop is gone.
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  loop.exec();
  // The hooks refer to the loop and the lambda on this stack frame. A request that ends after a
  // time-out would otherwise call into objects that no longer exist.
  for (const auto &one : all)
    one->onDone = nullptr;
  return allDone();
}

// Gives other also when there is no error at all. Tests that expect other therefore check the
// error itself before the kind.
ClientError::Kind kindOf(const Captured &captured) {
  return captured.error ? captured.error->kind() : ClientError::Kind::other;
}

// Text for failed checks. The order of the cases matters: the response may be read only when the
// request has ended without an error.
QString describe(const Captured &captured) {
  if (!captured.done)
    return QStringLiteral("still running");
  if (captured.error)
    return captured.error->toString();
  return QStringLiteral("status %1").arg(captured.response->status);
}

// The message part of "<time> zephyn_client - <message>".
QStringList logMessages(const QByteArray &logText) {
  // Splits the log into lines and cuts each after its first " - ", so a later one inside the
  // message survives. The 3 is the length of that separator. A line without it is kept whole, so
  // nothing unexpected goes unnoticed.
  QStringList messages;
  const QString text = QString::fromUtf8(logText);
  for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    const qsizetype separator = line.indexOf(QStringLiteral(" - "));
    messages.append(separator < 0 ? line : line.mid(separator + 3));
  }
  return messages;
}
} // namespace

// The tests against servers build their own servers and client, so kept connections, queues and
// request counts start from zero each time.
class TestHttpClient final : public QObject {
  Q_OBJECT

private Q_SLOTS:
  // Starts the capture before the first test, so that log lines written by any of them end up
  // there.
  void initTestCase() { m_log = std::make_unique<LogCapture>(); }

  // --- pure parts -----------------------------------------------------------

  void configs() {
    // 2592000000 ms are 30 days (30 * 86400000), in effect no limit. The number does not fit a
    // signed 32-bit int, which is why the fields must be 64 bits wide.
    const ClientConfig transfer = ClientConfig::transfer();
    QCOMPARE(transfer.connectTimeoutMs, qint64(2592000000));
    QCOMPARE(transfer.sendTimeoutMs, qint64(2592000000));
    QVERIFY(transfer.logging);
    const ClientConfig probe = ClientConfig::probe();
    QCOMPARE(probe.connectTimeoutMs, 2000);
    QCOMPARE(probe.sendTimeoutMs, 2000);
    QVERIFY(probe.logging);
    // Same times as for probing, but without logging; the end of logKeepsTokensSecret depends on
    // that.
    const ClientConfig discovery = ClientConfig::discovery();
    QCOMPARE(discovery.connectTimeoutMs, 2000);
    QCOMPARE(discovery.sendTimeoutMs, 2000);
    QVERIFY(!discovery.logging);
  }

  // These kinds arise without an answer from the server; the one that carries an answer has a test
  // of its own below.
  void errorText_data() {
    QTest::addColumn<ClientError::Kind>("kind");
    QTest::addColumn<QString>("text");
    QTest::newRow("connectTimeout") << ClientError::Kind::connectTimeout << "ClientError(connectTimeout): m";
    QTest::newRow("sendTimeout") << ClientError::Kind::sendTimeout << "ClientError(sendTimeout): m";
    QTest::newRow("cancelled") << ClientError::Kind::cancelled << "ClientError(cancelled): m";
    QTest::newRow("other") << ClientError::Kind::other << "ClientError(other): m";
  }
  // toString() and what() must agree, so that code catching a plain std::exception reports the
  // same text.
  void errorText() {
    QFETCH(ClientError::Kind, kind);
    QFETCH(QString, text);
    const ClientError error(kind, QStringLiteral("m"));
    QCOMPARE(error.kind(), kind);
    QCOMPARE(error.message(), QStringLiteral("m"));
    QCOMPARE(error.toString(), text);
    QCOMPARE(QString::fromUtf8(error.what()), text);
    QVERIFY(!error.response());
  }

  void badResponseErrorCarriesResponse() {
    ClientResponse response;
    response.status = 418;
    response.body = "teapot";
    // The error keeps the status and body, so a caller can still read what the server had to say.
    // The text needs to name the status as well.
    const ClientError error = ClientError::badResponse(response);
    QCOMPARE(error.kind(), ClientError::Kind::badResponse);
    QVERIFY(error.response());
    QCOMPARE(error.response()->status, 418);
    QCOMPARE(error.response()->body, QByteArray("teapot"));
    QVERIFY(error.toString().startsWith(QStringLiteral("ClientError(badResponse): ")));
    QVERIFY(error.toString().contains(QStringLiteral("418")));
  }

  // A token's value is cut to its first eight characters followed by an ellipsis: enough to tell
  // tokens apart in a log, not enough to use one. The rest of the URL must come through unchanged.
  void redactUrl_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected");
    const QString base = QStringLiteral("https://127.0.0.1:1/api/zephyn/v1/send");
    QTest::newRow("no query") << base << base;
    QTest::newRow("no token") << base + "?requestId=r&fileId=f" << base + "?requestId=r&fileId=f";
    QTest::newRow("token last") << base + "?requestId=r&fileId=f&token=0123456789abcdef"
                                << base + "?requestId=r&fileId=f&token=01234567…";
    QTest::newRow("token first") << base + "?token=0123456789abcdef&fileId=f" << base + "?token=01234567…&fileId=f";
    // Shorter than eight characters, so all of it shows; the ellipsis is added regardless and
    // marks the value as redacted.
    QTest::newRow("short token still marked") << base + "?token=abc" << base + "?token=abc…";
    QTest::newRow("empty token") << base + "?token=" << base + "?token=…";
    // The key must be exactly "token"; names that merely end in it are other parameters.
    QTest::newRow("similar keys untouched") << base + "?deviceToken=0123456789&xtoken=0123456789"
                                            << base + "?deviceToken=0123456789&xtoken=0123456789";
    // Works on the text as it is, without decoding or encoding it. Blanks count as characters, so
    // "tok en 1" are the eight that stay.
    QTest::newRow("unencoded value kept") << base + "?name=a b&token=tok en 123456" << base + "?name=a b&token=tok en 1…";
  }
  void redactUrl() {
    QFETCH(QString, url);
    QFETCH(QString, expected);
    QCOMPARE(http_client_log::redactUrl(url), expected);
  }

  // The same cut within free text, where a value ends at the next blank. Network error messages
  // quote the full URL, so they would carry the token into the log.
  void redactText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("Qt error message")
        << "Error transferring https://h:1/api/zephyn/v1/send?fileId=f&token=0123456789abc - server replied: Bad"
        << "Error transferring https://h:1/api/zephyn/v1/send?fileId=f&token=01234567… - server replied: Bad";
    QTest::newRow("two urls") << "a?token=0123456789 b?token=abcdefghijk" << "a?token=01234567… b?token=abcdefgh…";
    QTest::newRow("nothing to hide") << "Connection refused" << "Connection refused";
  }
  void redactText() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(http_client_log::redactText(text), expected);
  }

  // Shortens the strings in a JSON answer at any depth, in objects and arrays, and leaves numbers,
  // booleans, null and the keys alone. Comparing the dumps checks the order of the keys too.
  void redactStrings() {
    const ordered_json tokens = ordered_json::parse(
        R"({"file-1":"0123456789abcdef","file-2":"short","n":3,"nested":{"list":["abcdefghijkl",true,null]}})");
    const ordered_json expected = ordered_json::parse(
        R"({"file-1":"01234567…","file-2":"short…","n":3,"nested":{"list":["abcdefgh…",true,null]}})");
    QCOMPARE(http_client_log::redactStrings(tokens).dump(), expected.dump());
    // Order of keys is kept.
    QCOMPARE(http_client_log::redactStrings(tokens).begin().key(), std::string("file-1"));
  }

  // The width counts UTF-16 units, as QString does. Existing line breaks are kept as breaks, and
  // long pieces are cut at the width without looking for blanks.
  void wrap_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("short") << "abc" << 90 << QStringList{"abc"};
    QTest::newRow("exact") << QString(90, 'x') << 90 << QStringList{QString(90, 'x')};
    QTest::newRow("one over") << QString(91, 'x') << 90 << QStringList{QString(90, 'x'), "x"};
    QTest::newRow("several") << "abcdefgh" << 3 << QStringList{"abc", "def", "gh"};
    // "cdef" is one over the width and becomes "cde" and "f". The carriage return is dropped, and
    // the final line break leaves an empty last line.
    QTest::newRow("line breaks") << "ab\ncdef\r\n" << 3 << QStringList{"ab", "cde", "f", ""};
    // The emoji takes two units, so a cut after three would split it behind "ab". The cut moves
    // back by one instead, and the emoji with "c" fills the next line exactly.
    QTest::newRow("surrogate pair kept whole") << QStringLiteral("ab\U0001F600c") << 3
                                               << QStringList{"ab", QStringLiteral("\U0001F600c")};
  }
  void wrap() {
    QFETCH(QString, text);
    QFETCH(int, width);
    QFETCH(QStringList, lines);
    QCOMPARE(http_client_log::wrap(text, width), lines);
  }

  // --- against local servers -------------------------------------------------

  void exchange_data() {
    // Combines the method, the two ways of giving a body and the two kinds of answer.
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("sentBody");
    QTest::addColumn<bool>("sendAsJson");
    QTest::addColumn<bool>("answerJson");
    QTest::newRow("GET, JSON answer") << QByteArray("GET") << QByteArray() << false << true;
    QTest::newRow("GET, text answer") << QByteArray("GET") << QByteArray() << false << false;
    QTest::newRow("POST JSON, JSON answer") << QByteArray("POST") << QByteArray(R"({"alias":"Pc","n":[1,2]})") << true << true;
    // The explicit length of 9 keeps the NUL in the middle; without it the array would end after
    // "raw". The body must be sent by length, not as a C string.
    QTest::newRow("POST bytes, text answer") << QByteArray("POST") << QByteArray("raw\0bytes", 9) << false << false;
    QTest::newRow("POST nothing") << QByteArray("POST") << QByteArray() << false << true;
  }
  void exchange() {
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, sentBody);
    QFETCH(bool, sendAsJson);
    QFETCH(bool, answerJson);

    TestHttpsServer server;
    QVERIFY(server.listen());
    // The text answer is valid JSON on purpose. It must still come back unparsed, since the
    // content type decides and not the look of the body.
    const QByteArray answer = answerJson ? QByteArray(R"({"ok":true,"name":"x"})") : QByteArray(R"({"looks":"json"})");
    server.setHandler([&](const TestHttpRequest &) {
      return answerJson ? TestHttpResponse::json(answer) : TestHttpResponse::text(answer);
    });

    HttpClient client(shortConfig());
    HttpClient::RequestOptions options;
    // The body is parsed here and written out again by the client. The row uses compact JSON, and
    // ordered_json keeps the key order, so the bytes sent can be compared with the original.
    if (sendAsJson)
      options.json = ordered_json::parse(sentBody.toStdString());
    else
      options.bytes = sentBody;
    const QString url = server.url(QStringLiteral("/api/zephyn/v1/info?deviceToken=abc"));
    auto result = launch(method == "GET" ? client.get(url, options) : client.post(url, options));
    QVERIFY(waitDone({result}));
    QVERIFY2(result->response, qPrintable(describe(*result)));

    QCOMPARE(server.requests().size(), 1);
    const TestHttpRequest &request = server.requests().first();
    QCOMPARE(request.method, method);
    QCOMPARE(request.target, QByteArray("/api/zephyn/v1/info?deviceToken=abc"));
    // The default type is sent for raw bytes and even without a body, unless the caller sets
    // another.
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json; charset=utf-8"));
    QCOMPARE(request.body, sentBody);

    QCOMPARE(result->response->status, 200);
    QCOMPARE(result->response->body, answer);
    QCOMPARE(result->response->json.has_value(), answerJson);
    if (answerJson)
      QCOMPARE((*result->response->json)["name"].get<std::string>(), std::string("x"));
    QVERIFY(result->response->header("content-type").startsWith(answerJson ? "application/json" : "text/plain"));

    // The server's certificate is a fresh self-signed one.
    const QSslCertificate certificate = TestHttpsServer::tlsConfiguration().localCertificate();
    // The request above went through against this certificate, so the client does not ask for a
    // known issuer when no particular certificate is expected.
    QVERIFY(certificate.isSelfSigned());
  }

  void callerHeadersAndUnencodedUrl() {
    TestHttpsServer server;
    QVERIFY(server.listen());
    HttpClient client(shortConfig());
    HttpClient::RequestOptions options;
    // A Content-Type from the caller has to replace the default instead of being added beside it.
    options.headers = {{"Content-Type", "application/octet-stream"}, {"X-Extra", "1"}};
    options.bytes = "abc";
    // The leading colons pick the free function that builds URLs. The blank in "my file" must be
    // encoded exactly once, as %20, and the parameters keep their order.
    const QString url = ::target(ApiRoute::sendRequest, QStringLiteral("127.0.0.1"), server.port(),
                                 QList<QPair<QString, QString>>{{"name", "my file"}, {"k", "v"}});
    auto result = launch(client.post(url, options));
    QVERIFY(waitDone({result}));
    QVERIFY2(result->response, qPrintable(describe(*result)));
    const TestHttpRequest &request = server.requests().first();
    QCOMPARE(request.target, QByteArray("/api/zephyn/v1/send-request?name=my%20file&k=v"));
    QCOMPARE(request.header("Content-Type"), QByteArray("application/octet-stream"));
    QCOMPARE(request.header("X-Extra"), QByteArray("1"));
  }

  // The 204 row is the counter-example: a success without a body must not be taken for an error.
  void badResponse_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("json");
    QTest::newRow("400 with JSON") << 400 << true;
    QTest::newRow("404 with text") << 404 << false;
    QTest::newRow("500 with text") << 500 << false;
    QTest::newRow("204 is success") << 204 << false;
  }
  void badResponse() {
    QFETCH(int, status);
    QFETCH(bool, json);
    TestHttpsServer server;
    QVERIFY(server.listen());
    const QByteArray body = status == 204 ? QByteArray() : json ? QByteArray(R"({"message":"no"})") : QByteArray("no");
    server.setHandler([&](const TestHttpRequest &) {
      return json ? TestHttpResponse::json(body, status) : TestHttpResponse::text(body, status);
    });
    HttpClient client(shortConfig());
    auto result = launch(client.post(server.url(QStringLiteral("/api/zephyn/v1/send-request"))));
    QVERIFY(waitDone({result}));
    if (status == 204) {
      QVERIFY2(result->response, qPrintable(describe(*result)));
      QCOMPARE(result->response->status, 204);
      return;
    }
    // The error answers arrive as an exception, yet with the answer inside: status, raw body, and
    // parsed JSON if the server declared it as such.
    QVERIFY2(result->error, qPrintable(describe(*result)));
    QCOMPARE(result->error->kind(), ClientError::Kind::badResponse);
    QVERIFY(result->error->response());
    QCOMPARE(result->error->response()->status, status);
    QCOMPARE(result->error->response()->body, body);
    QCOMPARE(result->error->response()->json.has_value(), json);
  }

  // The TCP connection is accepted here, as the count below shows, but no TLS handshake follows.
  // The connect time-out has to cover the handshake too, or such a server could hold a request for
  // good.
  void connectTimeout() {
    SilentTcpServer silent;
    QVERIFY(silent.listen());
    HttpClient client(shortConfig());
    auto result = launch(client.get(QStringLiteral("https://127.0.0.1:%1/api/zephyn/v1/info").arg(silent.port())));
    QVERIFY(waitDone({result}));
    QVERIFY2(result->error, qPrintable(describe(*result)));
    QCOMPARE(result->error->kind(), ClientError::Kind::connectTimeout);
    QCOMPARE(silent.acceptedCount(), 1);
    // The lower bound shows that the time-out was really waited for, with 50 ms of tolerance for
    // timers: between 250 and 3000 ms are accepted.
    QVERIFY2(result->elapsedMs >= kShortTimeoutMs - 50 && result->elapsedMs < 3000,
             qPrintable(QString::number(result->elapsedMs)));
  }

  // The server takes the head of the request but not the body, so the upload comes to a halt and
  // the send time-out must end it.
  void sendTimeout() {
    TestHttpsServer server;
    QVERIFY(server.listen());
    server.setStallBodies(true);
    // Far more than the socket buffers on both sides hold.
    QByteArray body(64 * 1024 * 1024, 'b');
    // QBuffer reads from the byte array it is given without copying it, so the array has to
    // outlive the request.
    QBuffer stream(&body);
    QVERIFY(stream.open(QIODevice::ReadOnly));
    HttpClient client(shortConfig());
    HttpClient::RequestOptions options;
    options.stream = &stream;
    options.headers = {{"Content-Length", QByteArray::number(body.size())}};
    qint64 lastSent = 0;
    // Remembers the latest count only. It must end up below the full size, or the body would have
    // fitted into buffers and nothing would have been stalled.
    options.onSendProgress = [&](qint64 sent, qint64) { lastSent = sent; };
    auto result = launch(client.post(server.url(QStringLiteral("/api/zephyn/v1/send")), options));
    QVERIFY(waitDone({result}));
    QVERIFY2(result->error, qPrintable(describe(*result)));
    QCOMPARE(result->error->kind(), ClientError::Kind::sendTimeout);
    // The head did arrive, so what ran out was the sending and not the connecting.
    QCOMPARE(server.requests().size(), 1);
    QVERIFY(lastSent < body.size());
    QVERIFY2(result->elapsedMs < 5000, qPrintable(QString::number(result->elapsedMs)));
  }

  // A file's body goes out on a connection of its own; whatever ends it
  // early ends the request at once, with the reason.
  void streamedBodyEndsEarly_data() {
    // "how" steers both server and client in the test; "kind" is the error expected for it.
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("kind");
    QTest::newRow("refused on its head") << "answer" << int(ClientError::Kind::badResponse);
    QTest::newRow("stream shorter than declared") << "short" << int(ClientError::Kind::other);
    QTest::newRow("cancelled mid-body") << "cancel" << int(ClientError::Kind::cancelled);
  }
  void streamedBodyEndsEarly() {
    QFETCH(QString, how);
    QFETCH(int, kind);
    TestHttpsServer server;
    QVERIFY(server.listen());
    // With "short" the server must read the body, or the client would never reach the end of its
    // stream. In the other two cases the body has to stall, so that the end comes from the answer
    // or from the cancelling.
    server.setStallBodies(how != QLatin1String("short"));
    // Sends the refusal as soon as the head is in, while most of the 64 MiB are still unsent.
    server.setAnswerOnHead(how == QLatin1String("answer"));
    server.setHandler([](const TestHttpRequest &) { return TestHttpResponse::json(R"({"message":"no"})", 400); });
    QByteArray body(64 * 1024 * 1024, 'b');
    QBuffer stream(&body);
    QVERIFY(stream.open(QIODevice::ReadOnly));
    // One byte more than the stream holds: 67108865 declared against 67108864 available. The
    // client has to notice the missing byte, since the server would go on waiting for it.
    const qint64 declared = how == QLatin1String("short") ? body.size() + 1 : body.size();
    // Long time-outs, so that none of them can be the reason the request ends; the final check on
    // the duration uses the same bound.
    HttpClient client(ClientConfig{kWaitMs, kWaitMs, false});
    HttpClient::RequestOptions options;
    options.stream = &stream;
    options.headers = {{"Content-Length", QByteArray::number(declared)}};
    options.cancelToken = std::make_shared<CancelToken>();
    if (how == QLatin1String("cancel")) {
      // Cancels from within the client's own progress call, so the client must cope with being
      // stopped while it is sending. The callback holds its own pointer to the token.
      options.onSendProgress = [token = options.cancelToken](qint64 sent, qint64) {
        if (sent > 0)
          token->cancel();
      };
    }
    auto result = launch(client.post(server.url(QStringLiteral("/api/zephyn/v1/send")), options));
    QVERIFY(waitDone({result}));
    QVERIFY2(result->error, qPrintable(describe(*result)));
    QCOMPARE(int(result->error->kind()), kind);
    if (how == QLatin1String("answer")) {
      QCOMPARE(result->error->response()->status, 400);
      QCOMPARE(result->error->response()->json->value("message", ""), "no");
    }
    // The message has to give both numbers, as they tell a file that shrank from a broken
    // connection.
    if (how == QLatin1String("short"))
      QVERIFY2(result->error->message().contains(QStringLiteral("ended after %1 of %2 bytes").arg(body.size()).arg(declared)),
               qPrintable(result->error->message()));
    QVERIFY2(result->elapsedMs < kWaitMs, qPrintable(QString::number(result->elapsedMs)));
  }

  // A slow answer is not a time-out, also when a kept-alive connection is
  // reused (it shows no handshake).
  void slowAnswerIsNoTimeout_data() {
    QTest::addColumn<bool>("reuse");
    QTest::addColumn<QByteArray>("method");
    QTest::newRow("new connection, GET") << false << QByteArray("GET");
    QTest::newRow("new connection, POST") << false << QByteArray("POST");
    QTest::newRow("reused connection, GET") << true << QByteArray("GET");
    QTest::newRow("reused connection, POST") << true << QByteArray("POST");
  }
  void slowAnswerIsNoTimeout() {
    QFETCH(bool, reuse);
    QFETCH(QByteArray, method);
    TestHttpsServer server;
    QVERIFY(server.listen());
    // Only "/slow" is held back, so the warm-up request gets its answer at once.
    server.setHandler([](const TestHttpRequest &request) {
      TestHttpResponse response = TestHttpResponse::json(R"({"ok":true})");
      if (request.path() == "/slow")
        response.delayMs = kSlowAnswerMs;
      return response;
    });
    // The time-outs are 300 ms and the answer takes 700 ms. They limit connecting and sending;
    // waiting for the answer afterwards is not limited by them, because a person may have to
    // decide on the other side.
    HttpClient client(shortConfig());
    // Leaves an open connection behind for the request under test.
    if (reuse) {
      auto warmUp = launch(client.get(server.url(QStringLiteral("/fast"))));
      QVERIFY(waitDone({warmUp}));
      QVERIFY2(warmUp->response, qPrintable(describe(*warmUp)));
    }
    HttpClient::RequestOptions options;
    if (method == "POST")
      options.json = ordered_json::parse(R"({"files":{}})");
    const QString url = server.url(QStringLiteral("/slow"));
    auto result = launch(method == "GET" ? client.get(url, options) : client.post(url, options));
    QVERIFY(waitDone({result}));
    QVERIFY2(result->response, qPrintable(describe(*result)));
    // Makes sure the answer really was late; otherwise the test would prove nothing.
    QVERIFY(result->elapsedMs >= kSlowAnswerMs - 50);
    // One connection in both variants: with the warm-up this shows that the second request did
    // reuse the first one's.
    QCOMPARE(server.connectionCount(), 1);
  }

  void connectionRefused() {
    // Finds a port where nobody listens: the system hands out a free one, and closing the probe at
    // the end of the block frees it again.
    quint16 port = 0;
    {
      QTcpServer probe;
      QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
      port = probe.serverPort();
    }
    HttpClient client(shortConfig());
    auto result = launch(client.get(QStringLiteral("https://127.0.0.1:%1/api/zephyn/v1/info").arg(port)));
    QVERIFY(waitDone({result}));
    QVERIFY2(result->error, qPrintable(describe(*result)));
    // A refusal is reported by the system at once and must not be dressed up as a time-out. No
    // answer exists, so the error carries none.
    QCOMPARE(result->error->kind(), ClientError::Kind::other);
    QVERIFY(!result->error->response());
  }

  // One token is given to three requests: two running on different servers and one still waiting
  // behind the first. A single cancel() has to end them together.
  void sharedCancelTokenAbortsAll() {
    TestHttpsServer first;
    TestHttpsServer second;
    QVERIFY(first.listen());
    QVERIFY(second.listen());
    // Keeps a request open until something else ends it, so that it cannot finish by itself before
    // the cancel.
    const auto never = [](const TestHttpRequest &) {
      TestHttpResponse response;
      response.neverAnswer = true;
      return response;
    };
    first.setHandler(never);
    second.setHandler(never);

    HttpClient client(shortConfig());
    auto token = std::make_shared<CancelToken>();
    HttpClient::RequestOptions options;
    options.cancelToken = token;
    auto a = launch(client.get(first.url(QStringLiteral("/a")), options));
    auto b = launch(client.get(second.url(QStringLiteral("/b")), options));
    auto queued = launch(client.get(first.url(QStringLiteral("/queued")), options));
    // Cancelling must wait until both requests have reached their servers, or the test would cover
    // requests that are still connecting.
    QVERIFY(QTest::qWaitFor([&] { return first.requests().size() == 1 && second.requests().size() == 1; }, kWaitMs));
    QVERIFY(!a->done && !b->done && !queued->done);

    token->cancel();
    QVERIFY(waitDone({a, b, queued}, 2000));
    for (const auto &one : {a, b, queued}) {
      QVERIFY2(one->error, qPrintable(describe(*one)));
      QCOMPARE(one->error->kind(), ClientError::Kind::cancelled);
    }
    // Gives a wrongly started "/queued" time to arrive, since a freed turn must not go to a
    // cancelled request.
    QTest::qWait(100);
    QCOMPARE(first.requests().size(), 1);

    // A request handed a cancelled token fails at once and sends nothing.
    auto late = launch(client.get(first.url(QStringLiteral("/late")), options));
    QVERIFY(waitDone({late}, 1000));
    QCOMPARE(kindOf(*late), ClientError::Kind::cancelled);
    // Still the connection from before: the late request did not even connect.
    QCOMPARE(first.connectionCount(), 1);
    QCOMPARE(first.requests().size(), 1);
  }

  // Requests to one server go out one at a time in the order they were made, while another server
  // has a queue of its own. Both servers run on this machine, so the port counts as part of the
  // host.
  void sameHostWaitsItsTurn() {
    TestHttpsServer server;
    TestHttpsServer other;
    QVERIFY(server.listen());
    QVERIFY(other.listen());
    server.setHandler([](const TestHttpRequest &request) {
      TestHttpResponse response = TestHttpResponse::json(R"({"path":")" + request.path() + R"("})");
      // The delay makes an overlap visible: if the second request did not wait, its arrival would
      // be recorded before the first answer.
      if (request.path() == "/first")
        response.delayMs = 400;
      return response;
    });
    HttpClient client(shortConfig());
    auto first = launch(client.get(server.url(QStringLiteral("/first"))));
    auto second = launch(client.post(server.url(QStringLiteral("/second"))));
    auto third = launch(client.get(server.url(QStringLiteral("/third"))));
    auto elsewhere = launch(client.get(other.url(QStringLiteral("/elsewhere"))));
    QVERIFY(waitDone({first, second, third, elsewhere}));
    for (const auto &one : {first, second, third, elsewhere})
      QVERIFY2(one->response, qPrintable(describe(*one)));
    QCOMPARE(server.events(), QStringList({"arrive /first", "answer /first", "arrive /second", "answer /second",
                                           "arrive /third", "answer /third"}));
    // Another host does not wait for this one.
    QVERIFY(elsewhere->elapsedMs < first->elapsedMs);
  }

  // A request that fails must pass its turn on as well, or everything behind it would be stuck.
  void turnFollowsFailure() {
    SilentTcpServer silent;
    QVERIFY(silent.listen());
    HttpClient client(shortConfig());
    // The silent server lets both run into the 300 ms time-out. As the clock of the second starts
    // at launch, one after the other makes about 600 ms, checked below as at least 550.
    const QString url = QStringLiteral("https://127.0.0.1:%1/x").arg(silent.port());
    auto first = launch(client.get(url));
    auto second = launch(client.get(url));
    QVERIFY(waitDone({first, second}));
    QCOMPARE(kindOf(*first), ClientError::Kind::connectTimeout);
    QCOMPARE(kindOf(*second), ClientError::Kind::connectTimeout);
    // The second one only started once the first had failed.
    QVERIFY(second->elapsedMs >= 2 * kShortTimeoutMs - 50);
  }

  // Taking a request out of the middle of the queue must disturb neither the running one nor the
  // one behind it.
  void cancelWhileQueued() {
    TestHttpsServer server;
    QVERIFY(server.listen());
    server.setHandler([](const TestHttpRequest &request) {
      TestHttpResponse response = TestHttpResponse::json("{}");
      if (request.path() == "/running")
        response.delayMs = 600;
      return response;
    });
    HttpClient client(shortConfig());
    auto token = std::make_shared<CancelToken>();
    HttpClient::RequestOptions options;
    options.cancelToken = token;
    auto running = launch(client.get(server.url(QStringLiteral("/running"))));
    auto queued = launch(client.get(server.url(QStringLiteral("/queued")), options));
    auto after = launch(client.get(server.url(QStringLiteral("/after"))));
    // Fires well within the 600 ms that "/running" takes, so the request is still queued at that
    // moment.
    QTimer::singleShot(50, token.get(), &CancelToken::cancel);
    QVERIFY(waitDone({queued}, 2000));
    QCOMPARE(kindOf(*queued), ClientError::Kind::cancelled);
    // The cancelled request ended without waiting for its turn to come.
    QVERIFY(!running->done);
    QVERIFY(waitDone({running, after}));
    QVERIFY2(running->response, qPrintable(describe(*running)));
    QVERIFY2(after->response, qPrintable(describe(*after)));
    // "/queued" never reached the server, and "/after" moved up in its place.
    QCOMPARE(server.events(),
             QStringList({"arrive /running", "answer /running", "arrive /after", "answer /after"}));
  }

  void closeEndsEverything_data() {
    QTest::addColumn<bool>("destroy");
    QTest::newRow("close") << false;
    QTest::newRow("destroy the client") << true;
  }
  void closeEndsEverything() {
    QFETCH(bool, destroy);
    TestHttpsServer server;
    QVERIFY(server.listen());
    server.setHandler([](const TestHttpRequest &) {
      TestHttpResponse response;
      response.neverAnswer = true;
      return response;
    });
    // Held by pointer so that the test can destroy the client while its requests are still open.
    auto client = std::make_unique<HttpClient>(shortConfig());
    auto running = launch(client->get(server.url(QStringLiteral("/running"))));
    auto queued = launch(client->get(server.url(QStringLiteral("/queued"))));
    // Makes sure that one request is at the server and the other still in the queue, so closing
    // has to deal with both.
    QVERIFY(QTest::qWaitFor([&] { return server.requests().size() == 1; }, kWaitMs));
    if (destroy)
      client.reset();
    else
      client->close();
    // Coroutines that wait on the client must be resumed with an error even when the client is
    // destroyed; otherwise they would hang for good.
    QVERIFY(waitDone({running, queued}, 2000));
    QCOMPARE(kindOf(*running), ClientError::Kind::cancelled);
    QCOMPARE(kindOf(*queued), ClientError::Kind::cancelled);
    // The remaining checks call the client, which no longer exists in this row.
    if (destroy)
      return;
    QVERIFY(client->isClosed());
    // A closed client turns new requests away with other, not cancelled, since nobody cancelled
    // this one, and nothing goes out to the server.
    auto refused = launch(client->get(server.url(QStringLiteral("/refused"))));
    QVERIFY(waitDone({refused}, 1000));
    QVERIFY2(refused->error, qPrintable(describe(*refused)));
    QCOMPARE(refused->error->kind(), ClientError::Kind::other);
    QCOMPARE(server.requests().size(), 1);
  }

  void uploadProgress_data() {
    QTest::addColumn<bool>("fromFile");
    QTest::addColumn<int>("size");
    // The odd 17 bytes, like the 5 in the next row, make the last block a partial one.
    QTest::newRow("buffer") << false << 3 * 1024 * 1024 + 17;
    // Several blocks, read ahead while others are still being read.
    QTest::newRow("file") << true << 5 * 1024 * 1024 + 5;
  }
  // Checks that a streamed body arrives byte for byte and that progress is reported along the way,
  // once from memory and once from a file.
  void uploadProgress() {
    QFETCH(bool, fromFile);
    QFETCH(int, size);
    TestHttpsServer server;
    QVERIFY(server.listen());
    // Filled below from the index, cut to one byte: index 0 gives 0, while index 65536 gives 64,
    // so two blocks of 64 KiB do not start alike.
    QByteArray data(size, '\0');
    // Not periodic over a block: blocks sent out of order would show.
    for (int i = 0; i < size; ++i)
      data[i] = static_cast<char>(i * 7 + i / 1021);
    QBuffer buffer(&data);
    QTemporaryFile file;
    QIODevice *stream = &buffer;
    if (fromFile) {
      QVERIFY(file.open());
      QCOMPARE(file.write(data), qint64(size));
      // Closing writes out what is buffered, and opening again starts reading at the beginning.
      // QTemporaryFile keeps its file between the two.
      file.close();
      QVERIFY(file.open());
      stream = &file;
    } else {
      QVERIFY(buffer.open(QIODevice::ReadOnly));
    }

    // Time enough to send megabytes on a busy machine.
    HttpClient client(ClientConfig{kWaitMs, kWaitMs, false});
    HttpClient::RequestOptions options;
    options.stream = stream;
    // A stream goes with an explicit length, which is also the total that the progress reports
    // must name.
    options.headers = {{"Content-Length", QByteArray::number(size)}, {"Content-Type", "application/octet-stream"}};
    QList<QPair<qint64, qint64>> progress;
    options.onSendProgress = [&](qint64 sent, qint64 total) { progress.append({sent, total}); };
    auto result = launch(client.post(server.url(QStringLiteral("/api/zephyn/v1/send?fileId=f")), options));
    QVERIFY(waitDone({result}));
    QVERIFY2(result->response, qPrintable(describe(*result)));

    QCOMPARE(server.requests().first().body.size(), size);
    QVERIFY(server.requests().first().body == data);
    QVERIFY(!progress.isEmpty());
    // The last report must say that everything is sent; a display fed by it would otherwise stop
    // short of the end.
    QCOMPARE(progress.last(), (QPair<qint64, qint64>(size, size)));
    qint64 previous = 0;
    // Counts may repeat but never fall, and the total stays the same throughout.
    for (const auto &[sent, total] : std::as_const(progress)) {
      QCOMPARE(total, qint64(size));
      QVERIFY(sent >= previous);
      previous = sent;
    }
  }

  // "seen" lists what the server received, as method, target and body if there is one. "status" is
  // the final one, where 302 means that the redirect was not followed.
  void redirects_data() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("seen");
    QTest::newRow("one hop is followed") << QByteArray("GET") << QByteArray("/old") << 200
                                         << QStringList{"GET /old", "GET /new"};
    QTest::newRow("five hops are followed")
        << QByteArray("GET") << QByteArray("/hop/5") << 200
        << QStringList{"GET /hop/5", "GET /hop/4", "GET /hop/3", "GET /hop/2", "GET /hop/1", "GET /new"};
    // Five redirects are the limit. "/hop/6" would need six to reach "/new", so the answer of
    // "/hop/1" is what the caller gets.
    QTest::newRow("a sixth is not")
        << QByteArray("GET") << QByteArray("/hop/6") << 302
        << QStringList{"GET /hop/6", "GET /hop/5", "GET /hop/4", "GET /hop/3", "GET /hop/2", "GET /hop/1"};
    // After a 302 the client goes on with GET and leaves the body behind.
    QTest::newRow("302 after POST fetches") << QByteArray("POST") << QByteArray("/old") << 200
                                            << QStringList{"POST /old body", "GET /new"};
    // A 307 keeps method and body, so the stream that was already read must be rewound and sent a
    // second time.
    QTest::newRow("307 sends the body again") << QByteArray("POST") << QByteArray("/temporary") << 200
                                              << QStringList{"POST /temporary body", "POST /new body"};
    // Following would send the request on without encryption, so the redirect itself is returned
    // and the server sees no second request.
    QTest::newRow("never down to http") << QByteArray("GET") << QByteArray("/insecure") << 302
                                        << QStringList{"GET /insecure"};
  }
  void redirects() {
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(int, status);
    QFETCH(QStringList, seen);
    TestHttpsServer server;
    QVERIFY(server.listen());
    server.setHandler([&server](const TestHttpRequest &request) {
      const auto redirectTo = [](int code, const QByteArray &location) {
        TestHttpResponse response = TestHttpResponse::text("moved", code);
        response.headers.append(qMakePair(QByteArray("Location"), location));
        return response;
      };
      if (request.path() == "/old")
        return redirectTo(302, "/new");
      if (request.path() == "/temporary")
        return redirectTo(307, "/new");
      if (request.path() == "/insecure")
        return redirectTo(302, "http://127.0.0.1:" + QByteArray::number(server.port()) + "/new");
      // The number after "/hop/" is the count of redirects left: "/hop/5" leads to "/hop/4" and so
      // on, and "/hop/1" to "/new".
      if (request.path().startsWith("/hop/")) {
        const int left = request.path().mid(5).toInt();
        return redirectTo(302, left > 1 ? "/hop/" + QByteArray::number(left - 1) : QByteArray("/new"));
      }
      return TestHttpResponse::json(R"({"at":"new"})");
    });
    HttpClient client(shortConfig());
    HttpClient::RequestOptions options;
    if (method == "POST") {
      // The client is the buffer's parent, so the buffer outlives this block and is deleted
      // together with the client. The data has to be set before the buffer is opened.
      QBuffer *body = new QBuffer(&client);
      body->setData("body");
      QVERIFY(body->open(QIODevice::ReadOnly));
      options.stream = body;
      options.headers = {{"Content-Length", "4"}};
    }
    const QString url = server.url(QString::fromLatin1(path));
    auto result = launch(method == "GET" ? client.get(url, options) : client.post(url, options));
    QVERIFY(waitDone({result}));
    QStringList requests;
    for (const TestHttpRequest &request : server.requests())
      requests.append(QString::fromLatin1(request.method + ' ' + request.target +
                                          (request.body.isEmpty() ? QByteArray() : ' ' + request.body)));
    QCOMPARE(requests, seen);
    if (status == 200) {
      QVERIFY2(result->response, qPrintable(describe(*result)));
      QCOMPARE((*result->response->json)["at"].get<std::string>(), std::string("new"));
    } else {
      // A redirect that is not followed counts as a bad response and keeps the body of the
      // redirect answer.
      QVERIFY2(result->error, qPrintable(describe(*result)));
      QCOMPARE(result->error->kind(), ClientError::Kind::badResponse);
      QCOMPARE(result->error->response()->status, status);
      QCOMPARE(result->error->response()->body, QByteArray("moved"));
    }
  }

  void gzipAnswerIsUnpacked() {
    TestHttpsServer server;
    QVERIFY(server.listen());
    // The long run of one letter packs very well, so packed and unpacked sizes clearly differ.
    const ordered_json packed = {{"alias", "Packed"}, {"padding", std::string(4000, 'z')}};
    const QByteArray json = QByteArray::fromStdString(packed.dump());
    server.setHandler([&](const TestHttpRequest &) {
      TestHttpResponse response = TestHttpResponse::json(TestHttpsServer::gzip(json));
      response.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
      return response;
    });
    HttpClient client(shortConfig());
    auto result = launch(client.get(server.url(QStringLiteral("/api/zephyn/v1/info"))));
    QVERIFY(waitDone({result}));
    QVERIFY2(result->response, qPrintable(describe(*result)));
    // The client has to announce gzip by itself; the caller set no header.
    QVERIFY(server.requests().first().header("Accept-Encoding").contains("gzip"));
    QVERIFY(TestHttpsServer::gzip(json).size() < json.size());
    // The caller gets the unpacked bytes, and the JSON is parsed from those, not from what came
    // over the wire.
    QCOMPARE(result->response->body, json);
    QVERIFY(result->response->json);
    QCOMPARE((*result->response->json)["alias"].get<std::string>(), std::string("Packed"));
  }

  // Sends tokens by three ways that reach the log: in an answer's body, in a URL, and in the URL
  // of a request that fails. None may show up whole, while the caller still receives them
  // unchanged.
  void logKeepsTokensSecret() {
    TestHttpsServer server;
    QVERIFY(server.listen());
    const QByteArray tokens = R"({"file-1":"SECRETTOKENAAAA1111","file-2":"SECRETTOKENBBBB2222"})";
    // The path picks the answer: the tokens for the send request, a 403 for the upload whose file
    // id is "fail", and an empty object otherwise.
    server.setHandler([&](const TestHttpRequest &request) {
      if (request.path().endsWith("/send-request"))
        return TestHttpResponse::json(tokens);
      if (request.target.contains("fail"))
        return TestHttpResponse::text("refused", 403);
      return TestHttpResponse::json("{}");
    });
    // Throws away what earlier tests have logged, so the checks below see the lines of this test
    // alone.
    m_log->take();

    HttpClient client(ClientConfig{kShortTimeoutMs, kShortTimeoutMs, true});
    HttpClient::RequestOptions sendRequest;
    // Long enough to need several log lines.
    sendRequest.json = ordered_json::parse(R"({"info":{"alias":")" + std::string(200, 'a') + R"("},"files":{}})");
    auto tokensResult = launch(client.post(
        ::target(ApiRoute::sendRequest, QStringLiteral("127.0.0.1"), server.port()), sendRequest));
    HttpClient::RequestOptions upload;
    upload.bytes = "data";
    auto sent = launch(client.post(::target(ApiRoute::send, QStringLiteral("127.0.0.1"), server.port(),
                                            QList<QPair<QString, QString>>{{"requestId", "r"}, {"fileId", "file-1"},
                                                                           {"token", "SECRETTOKENAAAA1111"}}),
                                   upload));
    auto failed = launch(client.post(::target(ApiRoute::send, QStringLiteral("127.0.0.1"), server.port(),
                                              QList<QPair<QString, QString>>{{"fileId", "fail"},
                                                                             {"token", "SECRETTOKENBBBB2222"}}),
                                     upload));
    QVERIFY(waitDone({tokensResult, sent, failed}));
    QVERIFY2(tokensResult->response, qPrintable(describe(*tokensResult)));
    QCOMPARE(tokensResult->response->body, tokens); // the caller gets them whole
    QVERIFY2(sent->response, qPrintable(describe(*sent)));
    QCOMPARE(kindOf(*failed), ClientError::Kind::badResponse);
    // The text of an error may end up in other logs as well, so it has to be redacted at the
    // source.
    QVERIFY(!failed->error->toString().contains(QStringLiteral("SECRETTOK")));

    const QStringList messages = logMessages(m_log->take());
    QVERIFY(messages.size() > 10);
    for (const QString &message : messages)
      QVERIFY2(message.size() <= 90, qPrintable(message));
    // Wrapped lines joined again give back the logged text.
    const QString joined = messages.join(QString());
    // "SECRETTOK" is nine characters, one more than may show, so it finds a token that was cut too
    // late. The joined text is searched because wrapping could split a token over two lines.
    QVERIFY2(!joined.contains(QStringLiteral("SECRETTOK")), qPrintable(joined));
    QVERIFY(joined.contains(QStringLiteral("token=SECRETTO…")));
    QVERIFY(joined.contains(QStringLiteral(R"({"file-1":"SECRETTO…","file-2":"SECRETTO…"})")));
    QVERIFY(joined.contains(QString(200, 'a'))); // other bodies are logged whole
    QVERIFY(joined.contains(QStringLiteral("ClientError(badResponse)")));
    QVERIFY(joined.contains(QStringLiteral("HTTP 200")));

    // Discovery stays silent.
    HttpClient quiet(ClientConfig::discovery());
    // The URL carries a token here too, but with logging off not a single line may be written.
    auto silent = launch(quiet.get(server.url(QStringLiteral("/api/zephyn/v1/info?token=SECRETTOKENCCCC"))));
    QVERIFY(waitDone({silent}));
    QVERIFY2(silent->response, qPrintable(describe(*silent)));
    QCOMPARE(m_log->take(), QByteArray());
  }

  // --- hostile or broken peers ---------------------------------------------

  // Answers a peer may use to crash or freeze us: a clean error or a bounded
  // value, quickly, with the log written.
  void hostileAnswers_data() {
    QTest::addColumn<QString>("route");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("refused");
    // Nested arrays cost two bytes a level, so 10 MB hold five million levels. A parser that calls
    // itself for each level would run out of stack.
    const QByteArray deepHuge = QByteArray(5'000'000, '[') + QByteArray(5'000'000, ']');
    const QByteArray deep = QByteArray(100'000, '[') + QByteArray(100'000, ']');
    // An object of 100,000 keys without nesting, large but harmless. It has to be accepted, which
    // shows that the depth is what gets refused; slow lookups among the keys would show in the
    // duration.
    QByteArray flat = "{";
    for (int i = 0; i < 100'000; ++i)
      flat += (i > 0 ? ",\"k" : "\"k") + QByteArray::number(i) + "\":0";
    flat += "}";
    // The three routes use different ways through the client: a GET, a POST with JSON, and a POST
    // with a streamed body.
    for (const QString route : {"info", "send-request", "upload"}) {
      QTest::addRow("%s, 10 MB of nesting", qPrintable(route)) << route << deepHuge << true;
      QTest::addRow("%s, 200 KB of nesting", qPrintable(route)) << route << deep << true;
      QTest::addRow("%s, 100,000 keys", qPrintable(route)) << route << flat << false;
    }
  }
  void hostileAnswers() {
    QFETCH(QString, route);
    QFETCH(QByteArray, answer);
    QFETCH(bool, refused);
    TestHttpsServer server;
    QVERIFY(server.listen());
    server.setHandler([&](const TestHttpRequest &) { return TestHttpResponse::json(answer); });
    m_log->take();
    // Logging is on because writing such an answer to the log has to stay quick as well, not only
    // parsing it.
    HttpClient client(shortConfig(true));
    HttpClient::RequestOptions options;
    QByteArray upload = "file bytes";
    QBuffer stream(&upload);
    QVERIFY(stream.open(QIODevice::ReadOnly));
    QString url;
    if (route == QLatin1String("info")) {
      url = ::target(ApiRoute::info, QStringLiteral("127.0.0.1"), server.port());
    } else if (route == QLatin1String("send-request")) {
      url = ::target(ApiRoute::sendRequest, QStringLiteral("127.0.0.1"), server.port());
      options.json = ordered_json::parse(R"({"files":{}})");
    } else {
      url = ::target(ApiRoute::send, QStringLiteral("127.0.0.1"), server.port());
      options.stream = &stream;
    }
    auto result = launch(route == QLatin1String("info") ? client.get(url) : client.post(url, options));
    QVERIFY(waitDone({result}));
    // Applies to refused and accepted answers alike, and includes the time for the log.
    QVERIFY2(result->elapsedMs < kFastEnoughMs, qPrintable(QString::number(result->elapsedMs)));
    if (refused) {
      QVERIFY2(result->error, qPrintable(describe(*result)));
      QCOMPARE(result->error->kind(), ClientError::Kind::invalidResponse);
    } else {
      QVERIFY2(result->response, qPrintable(describe(*result)));
      QVERIFY(result->response->json);
      // Every key must be there: accepted means complete, not cut down to some limit.
      QCOMPARE(result->response->json->size(), std::size_t(100'000));
    }
    // Even a refused answer has to leave a trace, and the log then names the kind of error.
    const QStringList messages = logMessages(m_log->take());
    QVERIFY(!messages.isEmpty());
    if (refused)
      QVERIFY(messages.join(QString()).contains(QStringLiteral("ClientError(invalidResponse)")));
  }

  // An answer past the limit ends the request while it arrives; one within it
  // is read whole, also when it comes in chunks or packed.
  void answerSize_data() {
    // The limit is set to 1 MiB in the test. An answer either comes in chunks of "streamedBytes"
    // in total or is a gzip body that unpacks to "packedBytes"; the other of the two is 0.
    QTest::addColumn<bool>("streamUpload");
    QTest::addColumn<qint64>("streamedBytes");
    QTest::addColumn<qsizetype>("packedBytes");
    QTest::addColumn<bool>("refused");
    for (const bool upload : {false, true}) {
      const char *path = upload ? "streamed upload" : "plain request";
      QTest::addRow("%s, 256 MiB in chunks", path) << upload << qint64(256) * kMiB << qsizetype(0) << true;
      QTest::addRow("%s, 512 KiB in chunks", path) << upload << qint64(512) * 1024 << qsizetype(0) << false;
      // Packed, this one is below the limit; unpacked, it has 1572864 bytes against the 1048576
      // allowed. The limit must count what comes out, or a small answer could fill the memory.
      QTest::addRow("%s, gzip unpacking to 1.5 MiB", path) << upload << qint64(0) << qsizetype(3 * kMiB / 2) << true;
      QTest::addRow("%s, gzip unpacking to 0.9 MiB", path) << upload << qint64(0) << qsizetype(kMiB * 9 / 10) << false;
    }
  }
  void answerSize() {
    QFETCH(bool, streamUpload);
    QFETCH(qint64, streamedBytes);
    QFETCH(qsizetype, packedBytes);
    QFETCH(bool, refused);
    // Hex digits pack to about half: the packed answer itself stays under the limit.
    QByteArray unpacked;
    if (packedBytes > 0) {
      // The fixed seed gives the same digits on every run, so the packed size does not vary. Each
      // step adds up to 16 digits, and the surplus is cut off at the end.
      QRandomGenerator random(7);
      unpacked.reserve(packedBytes);
      while (unpacked.size() < packedBytes)
        unpacked += QByteArray::number(random.generate64(), 16);
      unpacked.truncate(packedBytes);
    }
    const QByteArray packed = packedBytes > 0 ? TestHttpsServer::gzip(unpacked) : QByteArray();
    // Guards the test itself: if the packed answer were over the limit, a refusal would say
    // nothing about the unpacked size.
    QVERIFY(packed.size() < kMiB);
    TestHttpsServer server;
    QVERIFY(server.listen());
    server.setHandler([&](const TestHttpRequest &) {
      TestHttpResponse response = TestHttpResponse::text(packed);
      response.streamedBytes = streamedBytes;
      if (packedBytes > 0)
        response.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
      return response;
    });
    ClientConfig config = shortConfig();
    // Lowered for the test, so that answers of moderate size can lie on both sides of the limit.
    config.maxAnswerBytes = kMiB;
    HttpClient client(config);
    HttpClient::RequestOptions options;
    QByteArray upload = "file bytes";
    QBuffer stream(&upload);
    QVERIFY(stream.open(QIODevice::ReadOnly));
    if (streamUpload)
      options.stream = &stream;
    auto result = launch(client.post(server.url(QStringLiteral("/api/zephyn/v1/send")), options));
    QVERIFY(waitDone({result}));
    if (refused) {
      QVERIFY2(result->error, qPrintable(describe(*result)));
      // In the row of 256 MiB the server must have written less than 64 MiB when the request ends,
      // which leaves room for buffers on the way.
      QCOMPARE(result->error->kind(), ClientError::Kind::invalidResponse);
      // Not read to the end and then refused: the sender was stopped early.
      if (streamedBytes > 0)
        QVERIFY2(server.streamedBytesWritten() < streamedBytes / 4,
                 qPrintable(QString::number(server.streamedBytesWritten())));
    } else {
      QVERIFY2(result->response, qPrintable(describe(*result)));
      QCOMPARE(result->response->body.size(), streamedBytes > 0 ? streamedBytes : qint64(packedBytes));
      if (packedBytes > 0)
        QCOMPARE(result->response->body, unpacked);
    }
  }

  // A request that expects a certificate goes out only to a server that shows
  // it; the answer tells which certificate the server showed.
  void certificatePinning_data() {
    // Two identities are in play, 0 and 1, and the server asked shows number 1. Expecting nothing
    // and expecting 1 are accepted; expecting 0 is refused.
    QTest::addColumn<bool>("streamUpload");
    QTest::addColumn<int>("expected"); // -1: none, else the identity expected
    QTest::addColumn<bool>("accepted");
    for (const bool upload : {false, true}) {
      const char *path = upload ? "streamed upload" : "plain request";
      QTest::addRow("%s, nothing expected", path) << upload << -1 << true;
      QTest::addRow("%s, its certificate", path) << upload << 1 << true;
      QTest::addRow("%s, another certificate", path) << upload << 0 << false;
    }
  }
  void certificatePinning() {
    QFETCH(bool, streamUpload);
    QFETCH(int, expected);
    QFETCH(bool, accepted);
    // Two servers of different identities: the one asked is identity 1.
    TestHttpsServer other(0);
    TestHttpsServer server(1);
    QVERIFY(other.listen() && server.listen());
    // If both servers had the same certificate, the row with another one could not fail as it
    // should.
    QVERIFY(TestHttpsServer::certificateSha256(0) != TestHttpsServer::certificateSha256(1));
    HttpClient client(shortConfig());
    HttpClient::RequestOptions options;
    QByteArray upload = "file bytes";
    QBuffer stream(&upload);
    QVERIFY(stream.open(QIODevice::ReadOnly));
    if (streamUpload)
      options.stream = &stream;
    else
      options.json = ordered_json::parse(R"({"files":{}})");
    // For -1 the option is left unset, which means that any certificate will do.
    if (expected >= 0)
      options.expectedCertificateSha256 = TestHttpsServer::certificateSha256(expected);
    auto result = launch(client.post(server.url(QStringLiteral("/api/zephyn/v1/send-request")), options));
    QVERIFY(waitDone({result}));
    if (accepted) {
      QVERIFY2(result->response, qPrintable(describe(*result)));
      // The answer names the certificate even if none was expected, so a caller can remember it
      // and expect it next time.
      QCOMPARE(result->response->certificateSha256, TestHttpsServer::certificateSha256(1));
      QCOMPARE(server.requests().size(), 1);
    } else {
      QVERIFY2(result->error, qPrintable(describe(*result)));
      QCOMPARE(result->error->kind(), ClientError::Kind::certificateMismatch);
      QVERIFY2(result->error->message().contains(QStringLiteral("127.0.0.1")), qPrintable(result->error->message()));
      // Leaves time for a request that was sent in spite of the mismatch. The count must stay 0,
      // because the certificate has to be checked before any of the body, which may be private,
      // goes out.
      QTest::qWait(200);
      QCOMPARE(server.requests().size(), 0);
    }
  }

  // A kept-alive connection checked for no certificate, or for another one,
  // does not carry a request that expects one.
  void pinnedRequestOnAKeptConnection() {
    TestHttpsServer server(1);
    QVERIFY(server.listen());
    HttpClient client(shortConfig());
    const QString url = server.url(QStringLiteral("/api/zephyn/v1/info"));
    // Opens a connection without any check of the certificate and leaves it open for the next
    // requests.
    auto unpinned = launch(client.get(url));
    QVERIFY(waitDone({unpinned}));
    QVERIFY2(unpinned->response, qPrintable(describe(*unpinned)));
    // An answer on the kept connection still tells whose it is.
    auto reused = launch(client.get(url));
    QVERIFY(waitDone({reused}));
    QVERIFY2(reused->response, qPrintable(describe(*reused)));
    QCOMPARE(reused->response->certificateSha256, TestHttpsServer::certificateSha256(1));
    // Both requests went over one connection, so the certificate named in the second answer was
    // not learned from a new handshake.
    QCOMPARE(server.connectionCount(), 1);

    // The open connection would carry this request if it were reused blindly; the expected
    // certificate is not the one this server shows.
    HttpClient::RequestOptions wrong;
    wrong.expectedCertificateSha256 = TestHttpsServer::certificateSha256(0);
    auto refused = launch(client.get(url, wrong));
    QVERIFY(waitDone({refused}));
    QCOMPARE(kindOf(*refused), ClientError::Kind::certificateMismatch);

    HttpClient::RequestOptions right;
    right.expectedCertificateSha256 = TestHttpsServer::certificateSha256(1);
    auto pinned = launch(client.get(url, right));
    QVERIFY(waitDone({pinned}));
    QVERIFY2(pinned->response, qPrintable(describe(*pinned)));
    // A connection that was checked for the right certificate must not serve a request that
    // expects a different one either.
    auto again = launch(client.get(url, wrong));
    QVERIFY(waitDone({again}));
    QCOMPARE(kindOf(*again), ClientError::Kind::certificateMismatch);
    // The two plain requests and the one with the right certificate; neither of the two refused
    // ones reached the server.
    QCOMPARE(server.requests().size(), 3);
  }

  // A request given up before its connection is open closes its socket soon,
  // instead of leaving Qt to keep connecting for minutes.
  void abandonedConnectionIsClosed_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("connect time-out") << QStringLiteral("timeout");
    QTest::newRow("cancelled") << QStringLiteral("cancel");
    QTest::newRow("client closed") << QStringLiteral("close");
  }
  void abandonedConnectionIsClosed() {
    QFETCH(QString, how);
    SilentTcpServer silent;
    QVERIFY(silent.listen());
    // Only the time-out row uses short limits. With the 30 days of the transfer configuration, the
    // other rows can end only by the cancel or the close.
    HttpClient client(how == QLatin1String("timeout") ? shortConfig() : ClientConfig::transfer());
    HttpClient::RequestOptions options;
    options.cancelToken = std::make_shared<CancelToken>();
    auto result =
        launch(client.get(QStringLiteral("https://127.0.0.1:%1/api/zephyn/v1/info").arg(silent.port()), options));
    // There must be an open socket before the request is given up, otherwise there would be none
    // to close. The handshake never completes, so the request is still connecting.
    QTRY_COMPARE_WITH_TIMEOUT(silent.acceptedCount(), 1, kWaitMs);
    if (how == QLatin1String("cancel"))
      options.cancelToken->cancel();
    else if (how == QLatin1String("close"))
      client.close();
    QVERIFY(waitDone({result}));
    QVERIFY(result->error);
    // Looks at it from the server's side: the request ending for the caller is not enough, the
    // socket itself has to be closed within five seconds.
    QTRY_COMPARE_WITH_TIMEOUT(silent.closedCount(), 1, 5000);
  }

private:
  // Made in initTestCase and kept for the whole run; take() returns what was gathered and empties
  // it.
  std::unique_ptr<LogCapture> m_log;
};

// Needs no GUI, but does need the application's event loop, which drives the sockets, timers and
// coroutines.
QTEST_GUILESS_MAIN(TestHttpClient)
#include "tst_http_client.moc"
