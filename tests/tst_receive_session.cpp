/*
 * Drives the receiving side of a file transfer over real TLS connections on loopback and checks
 * the answers, the files on disk, the published session states and the log text. A Receiver
 * bundles the server with its dependencies on a fake platform and records what they publish.
 * Requests go out as Calls, each with a client of its own, or as raw bytes where a test must stop
 * halfway or come from another address. The usual path is an offer, which yields a token per item,
 * then uploads with those tokens, until the last upload or a cancel ends the session and the next
 * queued offer starts. Tests share one Receiver unless they need other timeouts or limits, so they
 * run in a fixed order and must leave no session sending and no request waiting.
 */
#include "config/api_route.h"
#include "config/app_global.h"
#include "model/info_dto.h"
#include "model/offered_file_count.h"
#include "net/client_error.h"
#include "net/http_client.h"
#include "provider/device_info_notifier.h"
#include "provider/one_shot.h"
#include "provider/progress_notifier.h"
#include "provider/server_notifier.h"
#include "provider/server_ui.h"
#include "provider/settings_notifier.h"
#include "provider/ssdp_notifier.h"
#include "provider/trust_device_notifier.h"
#include "store/record_store.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"
#include "support/http_test_helpers.h"
#include "support/log_capture.h"
#include "support/tls_test_client.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <chrono>
#include <memory>

using namespace std::chrono_literals;

namespace {

constexpr auto kLocal = "127.0.0.1";
// A second loopback address, so that a request can come from somewhere
// other than 127.0.0.1 without leaving the machine.
constexpr auto kOtherLocal = "127.0.0.2";
// offerText() and a log check in acceptsEveryItemWithOneTokenEach() spell this value out as text,
// so all three have to change together.
constexpr auto kSenderToken = "sender-token";
// Short enough to keep the test fast, long enough for a local upload step.
constexpr auto kShortStaleTimeout = 600ms;
// A ceiling for waits on a condition, not a pause: reaching it counts as a failure in finish() and
// in the checks around waitFor().
constexpr int kWaitMs = 10000;
// Far above what the tests on the shared receiver queue at once, which is three requests in
// queuedRequestsStartInArrivalOrder(), so the limit per address does not interfere there.
constexpr int kManySendersFromOneAddress = 100;

// Gives false when the time runs out without `done` turning true, so a caller that relies on the
// condition has to check the result.
bool waitFor(const std::function<bool()> &done, int timeoutMs = kWaitMs) {
  return TlsTestClient::waitFor(done, timeoutMs);
}

// Screens that only count what they were asked.
class FakeUi final : public ServerUi {
public:
  int shown = 0;
  int opened = 0;
  // The callback handed over with the last openHistory(). A test calls it to play the user leaving
  // the history screen. It is empty until the screen has been opened once, and calling it then
  // would throw.
  std::function<void()> closeHistory;
  // Runs once, inside the next request's handler, before the acceptance.
  std::function<void()> onShow;

  void showMainWindow() override {
    ++shown;
    // The hook is emptied before it runs, so it acts on one request only. The request queued
    // behind also shows the window and must be accepted without it, and the hook's references to a
    // test's locals are not used again later.
    if (const auto hook = std::exchange(onShow, {}))
      hook();
  }
  void openHistory(std::function<void()> closed) override {
    ++opened;
    closeHistory = std::move(closed);
  }
};

// One receiving instance on a fake platform, started on a free port.
struct Receiver {
  // Members are built in this order and destroyed in reverse. The folder comes first because the
  // platform and the store take its path, and the server comes after everything it refers to,
  // including the lists its callbacks fill, so it goes away before them.
  QTemporaryDir dir;
  FakePlatform platform{dir.path()};
  AppGlobal global{platform};
  DeviceInfoNotifier deviceInfo{global};
  HttpClient probe{ClientConfig::probe()};
  SSDPNotifier ssdp{deviceInfo, probe};
  SettingsNotifier settings;
  ProgressNotifier progress;
  RecordStore store{dir.path() + QStringLiteral("/Documents")};
  TrustDeviceNotifier trust{store};
  FakeUi ui;
  // Appended by the history callback passed to the server. It grows once per item that ends by an
  // upload, saved or failed, and once when a session expires, not once per session.
  QList<ReceiveState> handed;             // what the history received
  QList<ReceiveState> sessions;           // every session value published
  QHash<QString, QList<double>> reported; // progress per item id, in order
  ServerNotifier server;
  // Stays 0 when the server did not start. Tests that build a receiver of their own check this
  // before sending anything.
  int port = 0;

  // Giving way to a waiting sender and one waiting request per address have
  // tests of their own. Elsewhere the first would only make a slow run of a
  // test end a session it still needs, and the second would refuse the
  // queue's tests, whose several senders all come from 127.0.0.1.
  explicit Receiver(std::chrono::milliseconds staleTimeout = ServerOptions::kStaleSessionTimeout,
                    std::chrono::milliseconds silentTimeout = ServerOptions::kStaleSessionTimeout,
                    int waitingPerAddress = kManySendersFromOneAddress)
      : server(deviceInfo, ssdp,
               ServerReceiveDependencies{.platform = platform,
                                         .settings = settings,
                                         .progress = progress,
                                         .trust = trust,
                                         .history = [this](const ReceiveState &state) { handed.append(state); },
                                         .ui = &ui},
               ServerOptions{.staleSessionTimeout = staleTimeout,
                             .silentSessionTimeout = silentTimeout,
                             .maxWaitingPerAddress = waitingPerAddress}) {
    // The store was given this path in its member initialiser, before the folder was there. It is
    // made here, ahead of global.init() and the server start.
    QDir().mkpath(dir.path() + QStringLiteral("/Documents"));
    store.registerDefaultCodecs();
    platform.addInterface(QStringLiteral("eth0"), {QStringLiteral("192.0.2.10")});
    // runTask() gives back the finished result, so the initialisation is through before
    // startServer() begins below.
    runTask(global.init());
    // Keeps a copy of each published value, because a released request replaces the current
    // session at once. Tests find the end of an earlier session by searching this list. The
    // connection is made before the server starts, so no session is missed.
    QObject::connect(&server, &ServerNotifier::changed, &server, [this] {
      if (server.state() && server.state()->receiveState)
        sessions.append(*server.state()->receiveState);
    });
    QObject::connect(&progress, &ProgressNotifier::changed, &progress, [this](const IdMap<double> &map, double) {
      for (const auto &[id, value] : map) {
        QList<double> &values = reported[id];
        // The signal carries a map of items, not a single change, so an item can turn up again
        // with the value it had. Dropping repeats leaves the steps: 0, 0, 0.5, 0.5, 1 is kept as
        // 0, 0.5, 1.
        if (values.isEmpty() || values.last() != value)
          values.append(value);
      }
    });
    // An empty result means that the server could not start; the port then keeps its 0 for the
    // test to notice.
    const auto state = runTask(server.startServer());
    if (state)
      port = state->port;
  }

  // Null without a server state or without a session. The pointer leads into the server's current
  // state, so fetch it again after anything that lets the server work, such as a wait or a
  // request.
  const ReceiveState *session() const {
    return server.state() && server.state()->receiveState ? &*server.state()->receiveState : nullptr;
  }
  // Empty when there is no session, so a waitFor() condition and cleanup() can ask at any time
  // without checking for a session first.
  std::optional<SessionStatus> status() const {
    return session() ? std::optional<SessionStatus>(session()->status) : std::nullopt;
  }
  // Null without a session. The tests dereference the result directly, so ask only for ids that
  // the current session was offered.
  const ReceivingFile *item(const QString &id) const { return session() ? findIn(session()->files, id) : nullptr; }
};

// One request of a sender of its own (requests of one client would queue).
struct Call {
  // Owned by the call, because the client has to outlive its request. runCall() holds the shared
  // pointer until the end, even if the test lets go of its own.
  std::unique_ptr<HttpClient> client = std::make_unique<HttpClient>(ClientConfig::transfer());
  bool done = false;
  // Also filled for refusals such as 400 or 413, so tests read the status here whatever the
  // outcome was.
  ClientResponse response;
  // Set only when the request failed without any answer; finish() turns it into an exception.
  QString error;
};

// The parameters are taken by value because a coroutine goes on after its caller has returned.
// Values are kept in its frame, while references to the locals of postAsync() would dangle after
// the first suspension.
QCoro::Task<> runCall(std::shared_ptr<Call> call, QString url, HttpRequestOptions options) {
  try {
    call->response = co_await call->client->post(url, std::move(options));
  } catch (const ClientError &error) {
    // The client reports a refusal as an exception that carries the answer. Unpacking it here lets
    // a test compare a 400 in the same way as a 200; only an error without an answer counts as a
    // failed call.
    if (error.response())
      call->response = *error.response();
    else
      call->error = error.toString();
  }
  // Set last, when the response or the error is in place, since finish() polls this flag and then
  // reads both.
  call->done = true;
}

// Returns while the request is still under way, which is what lets a test have several offers
// waiting or uploads running at once. The coroutine starts immediately and runs on without its
// task being kept; the shared Call is the only link to its result.
std::shared_ptr<Call> postAsync(const QString &url, HttpRequestOptions options = {}) {
  auto call = std::make_shared<Call>();
  runCall(call, url, std::move(options));
  return call;
}

// Waits for a call and gives back its answer, whatever the status. It throws instead of using
// QVERIFY because the Qt Test macros leave with a plain return, which a function with a return
// value cannot do.
ClientResponse finish(const std::shared_ptr<Call> &call) {
  if (!waitFor([&] { return call->done; }))
    throw std::runtime_error("no answer in time");
  if (!call->error.isEmpty())
    throw std::runtime_error(call->error.toStdString());
  return call->response;
}

// Each item gets a fresh id, so two items of the same name and size stay distinct in the tokens
// and in the session.
FileDto item(const QString &fileName, qint64 size, FileType type = FileType::other,
             std::optional<QString> preview = std::nullopt) {
  return FileDto{QUuid::createUuid().toString(QUuid::WithoutBraces), fileName, size, type, std::move(preview)};
}

// The member names of "files" are deliberately not the item ids.
ordered_json requestJson(const QString &requestId, const QList<FileDto> &files,
                         const QString &senderToken = QString::fromLatin1(kSenderToken)) {
  // The members are called member0, member1 and so on. An answer keyed by these names instead of
  // the ids inside the items would fail the comparison in acceptsEveryItemWithOneTokenEach().
  ordered_json items = ordered_json::object();
  for (qsizetype i = 0; i < files.size(); ++i)
    items["member" + std::to_string(i)] = files.at(i).toJson();
  ordered_json json = ordered_json::object();
  json["info"] = InfoDto{QStringLiteral("phone"), senderToken, DeviceType::android}.toJson();
  json["files"] = std::move(items);
  json["requestId"] = toStd(requestId);
  return json;
}

QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// A send request of `count` one-byte items, written as text: building it as a
// JSON value would itself take quadratic time.
QByteArray offerText(const QString &requestId, qsizetype count) {
  // Plain literals: moc misreads some raw strings.
  QByteArray text = "{\"info\":{\"name\":\"phone\",\"token\":\"sender-token\",\"deviceType\":\"android\"},\"files\":{";
  // Reserving keeps the text from being moved again and again while it grows. An item with a
  // five-digit index takes 100 bytes including its comma, so 110 per item is enough for a hundred
  // thousand items, and 200 covers the head and the tail.
  text.reserve(count * 110 + 200);
  for (qsizetype i = 0; i < count; ++i) {
    // Here the member name and the item id are the same text, unlike in requestJson().
    const QByteArray id = "item-" + QByteArray::number(i);
    if (i > 0)
      text += ',';
    text += "\"" + id + "\":{\"id\":\"" + id + "\",\"fileName\":\"f" + QByteArray::number(i) +
            ".bin\",\"size\":1,\"fileType\":\"other\",\"preview\":null}";
  }
  // The request id goes in without JSON escaping, so it must hold no quotes, backslashes or
  // control characters. The ids from newId() fit that.
  text += "},\"requestId\":\"" + requestId.toUtf8() + "\"}";
  return text;
}

// Random content makes a mix-up visible: two uploads swapped, cut short or interleaved would not
// compare equal to what was sent.
QByteArray randomBytes(qsizetype size) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qsizetype i = 0; i < size; ++i)
    bytes[i] = char(QRandomGenerator::global()->bounded(256));
  return bytes;
}

// An unreadable file and an empty one both give an empty array. A comparison with non-empty
// content therefore also proves that the file exists, while an empty file needs a separate check
// for existence.
QByteArray readFile(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Hidden and system entries are included, so a left-over part file or a broken link shows up too.
// The names come sorted; a folder that cannot be read gives an empty list.
QStringList entriesOf(const QString &folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// A negative contentLength announces the real body size. A larger one makes the server wait for
// more: 1000 bytes sent with 100000 announced is an upload stuck halfway. Nothing asks for the
// connection to be closed, so the same client can send another request afterwards.
QByteArray rawPost(const QString &pathAndQuery, const QByteArray &body, qint64 contentLength = -1) {
  return "POST " + pathAndQuery.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         QByteArray::number(contentLength < 0 ? body.size() : contentLength) + "\r\n\r\n" + body;
}

// The values are put in without percent-encoding, which suits ids and tokens made of hex digits
// and hyphens but not arbitrary text.
QString sendQuery(const QString &requestId, const QString &fileId, const QString &token) {
  return apiRoutePath(ApiRoute::send) +
         QStringLiteral("?requestId=%1&fileId=%2&token=%3").arg(requestId, fileId, token);
}

// A raw TLS client whose connection comes from `source`.
std::unique_ptr<TlsTestClient> connectFrom(quint16 port, const QString &source) {
  auto client = std::make_unique<TlsTestClient>(port);
  if (!client->socket().bind(QHostAddress(source)) || !client->connectEncrypted())
    return nullptr;
  return client;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, with init() and cleanup() around
// each test and each data row. Some tests count on what earlier ones left in the shared receiver,
// such as the window counter and the stored sender tokens, so moving one can change its outcome.
class TestReceiveSession : public QObject {
  Q_OBJECT
  LogCapture m_log;
  // Shared by the tests and built in initTestCase(), so r() must not be called before that.
  std::unique_ptr<Receiver> m_receiver;
  // Replaced in init(), so every test and every data row starts with an empty destination folder.
  std::unique_ptr<QTemporaryDir> m_downloads;

  Receiver &r() { return *m_receiver; }
  QString folder() const { return m_downloads->path(); }

  QString url(Receiver &receiver, ApiRoute route,
              std::optional<QList<QPair<QString, QString>>> query = std::nullopt) const {
    return target(route, QString::fromLatin1(kLocal), receiver.port, query);
  }

  // For an offer that is expected to wait behind a running session. The call comes back at once
  // and is completed later through finish().
  std::shared_ptr<Call> offerAsync(Receiver &receiver, const QString &requestId, const QList<FileDto> &files,
                                   const QString &senderToken = QString::fromLatin1(kSenderToken)) {
    HttpRequestOptions options;
    options.json = requestJson(requestId, files, senderToken);
    return postAsync(url(receiver, ApiRoute::sendRequest), std::move(options));
  }

  // Offers the items and gives back the token of each item id.
  QHash<QString, QString> offer(Receiver &receiver, const QString &requestId, const QList<FileDto> &files,
                                const QString &senderToken = QString::fromLatin1(kSenderToken)) {
    // Blocks until the offer is answered. Behind a running session that would only happen once the
    // session ends, and finish() would throw after its time; use offerAsync() there.
    const ClientResponse response = finish(offerAsync(receiver, requestId, files, senderToken));
    QHash<QString, QString> tokens;
    // A refused offer gives no tokens, so tests compare the size of the result with the number of
    // items offered.
    if (response.status != 200 || !response.json)
      return tokens;
    for (const auto &[key, value] : response.json->items())
      tokens.insert(QString::fromStdString(key), QString::fromStdString(value.get<std::string>()));
    return tokens;
  }

  // Takes the query as it is, so a test can leave a parameter out or send a wrong one.
  ClientResponse upload(Receiver &receiver, const QList<QPair<QString, QString>> &query, const QByteArray &body) {
    HttpRequestOptions options;
    options.bytes = body;
    return finish(postAsync(url(receiver, ApiRoute::send, query), std::move(options)));
  }

  ClientResponse upload(Receiver &receiver, const QString &requestId, const QString &fileId, const QString &token,
                        const QByteArray &body) {
    return upload(receiver, {{"requestId", requestId}, {"fileId", fileId}, {"token", token}}, body);
  }

  ClientResponse cancel(Receiver &receiver) { return finish(postAsync(url(receiver, ApiRoute::cancel))); }

private Q_SLOTS:
  void initTestCase() {
    m_receiver = std::make_unique<Receiver>();
    // The server is expected to pick one of the ten ports from 12100 to 12109. A range is checked,
    // not a single number, because other programs may hold some of them.
    QVERIFY(r().port >= 12100 && r().port < 12110);
    // The returned state is a copy; the holder keeps its own intact.
    QVERIFY(r().server.state()->httpServer);
    QCOMPARE(r().server.state()->deviceName, QStringLiteral("test-host"));
  }

  // Resets what a test may have changed or recorded. The session itself, the stored sender tokens
  // and the counters of the fake screens carry over, so a test on those compares with an earlier
  // value or knows its place in the order.
  void init() {
    m_downloads = std::make_unique<QTemporaryDir>();
    QVERIFY(m_downloads->isValid());
    r().platform.downloads = m_downloads->path();
    // Undoes a destination chosen by an earlier test, whose temporary folder is gone by now.
    r().settings.setDestination(std::nullopt);
    r().handed.clear();
    r().sessions.clear();
    r().reported.clear();
    // The text is dropped on purpose: taking it empties the capture, so later checks see only the
    // lines of this test.
    m_log.take();
  }

  // Also runs after a failed check, and some tests end with a session still open and leave it to
  // this function. A final or absent session needs nothing done.
  void cleanup() {
    // Whatever a failed check left running must not hold the next test back.
    if (r().status() == SessionStatus::sending)
      r().server.closeSession();
    // A request still waiting would be started by the end of some later session and appear in the
    // middle of another test.
    QVERIFY(r().server.waitList().isEmpty());
  }

  // --- the completion primitive -------------------------------------------

  void oneShotDeliversOnceOnALaterTurn() {
    OneShot<int> shot;
    // The outer optional tells whether the waiter has resumed, the inner one what wait() gave: a
    // value, or nothing when the OneShot was closed.
    std::optional<std::optional<int>> got;
    bool resumedInside = false;
    // Everything the coroutine needs is passed as a parameter, because captures live in the lambda
    // object and not in the coroutine frame. The copy of the OneShot shares its state with the one
    // outside, which is how completing that one reaches the waiter.
    auto waiter = [](OneShot<int> s, std::optional<std::optional<int>> *out) -> QCoro::Task<> {
      *out = co_await s.wait();
    };
    auto task = waiter(shot, &got);
    QVERIFY(!got);
    QVERIFY(shot.complete(7));
    // Sampled directly after complete() returns, before the event loop runs again. A waiter
    // resumed inside complete() would already have stored its value, and the check below would
    // fail.
    resumedInside = got.has_value();
    // The first completion wins. Neither this second value nor the close() after it may replace
    // the 7 that is still on its way to the waiter.
    QVERIFY(!shot.complete(8));
    shot.close();
    QVERIFY(!resumedInside);
    QVERIFY(waitFor([&] { return got.has_value(); }));
    QCOMPARE(*got, std::optional<int>(7));

    // Done before anyone waits: no suspension at all.
    std::optional<std::optional<int>> early;
    auto again = waiter(shot, &early);
    // Checked without running the event loop, so the value must have been there when the coroutine
    // started.
    QCOMPARE(*early, std::optional<int>(7));
  }

  void oneShotClosedWithoutValue() {
    OneShot<QString> shot;
    std::optional<std::optional<QString>> got;
    auto waiter = [](OneShot<QString> s, std::optional<std::optional<QString>> *out) -> QCoro::Task<> {
      *out = co_await s.wait();
    };
    auto task = waiter(shot, &got);
    shot.close();
    // Closing is final as well: a later value is refused and the waiter resumes with nothing.
    QVERIFY(!shot.complete(QStringLiteral("late")));
    QVERIFY(waitFor([&] { return got.has_value(); }));
    // Compares the inner optional. The waiter has resumed, and what it received is empty.
    QCOMPARE(*got, std::optional<QString>());
  }

  // --- send request ---------------------------------------------------------

  void acceptsEveryItemWithOneTokenEach() {
    // Offers three items of different types on an idle receiver and checks the whole outcome: the
    // answer, the session, the progress, the screens and the log.
    const QString requestId = newId();
    const QList<FileDto> files{item(QStringLiteral("a.txt"), 3), item(QStringLiteral("b.png"), 5, FileType::image),
                               item(QStringLiteral("c.pdf"), 7, FileType::pdf)};
    const ClientResponse response = finish(offerAsync(r(), requestId, files));
    QCOMPARE(response.status, 200);
    QVERIFY(response.header("content-type").startsWith("application/json"));
    QVERIFY(response.json);
    // The answer has to name the items by their ids and in the order they were offered, not by the
    // member names of the request.
    QCOMPARE(keysOf(*response.json), (QStringList{files[0].id, files[1].id, files[2].id}));
    QSet<QString> tokens;
    for (const auto &[key, value] : response.json->items()) {
      const QString token = QString::fromStdString(value.get<std::string>());
      const QUuid uuid = QUuid::fromString(token);
      QVERIFY(!uuid.isNull());
      QCOMPARE(uuid.version(), QUuid::Random);
      // The round trip settles the exact spelling of a token: a lower-case UUID without braces.
      QCOMPARE(uuid.toString(QUuid::WithoutBraces), token);
      tokens.insert(token);
    }
    // A set drops duplicates, so three entries mean three different tokens.
    QCOMPARE(tokens.size(), 3);

    const ReceiveState *session = r().session();
    QVERIFY(session);
    QCOMPARE(session->id, requestId);
    QCOMPARE(session->status, SessionStatus::sending);
    QCOMPARE(session->sender.ip, QStringList{QString::fromLatin1(kLocal)});
    // The port stored for the sender is the receiver's own listening port, not the port the
    // request came from.
    QCOMPARE(session->sender.port, r().port);
    QCOMPARE(session->sender.name, QStringLiteral("phone"));
    QCOMPARE(session->sender.token, QString::fromLatin1(kSenderToken));
    QCOMPARE(session->sender.deviceType, DeviceType::android);
    QCOMPARE(session->destinationDirectory, folder());
    // Accepting does not start the clock: the start time is set once an upload comes in, as
    // uploadSavesEachItemOnceAndHandsOverEveryTime() checks.
    QVERIFY(!session->startTime && !session->endTime);
    QCOMPARE(session->files.size(), 3);
    for (qsizetype i = 0; i < files.size(); ++i) {
      const ReceivingFile &received = session->files.at(i).second;
      QCOMPARE(session->files.at(i).first, files[i].id);
      QCOMPARE(received.file, files[i]);
      QCOMPARE(received.status, FileStatus::queue);
      QCOMPARE(received.desiredName, std::optional<QString>(files[i].fileName));
      // The session keeps the very token that was sent, since an upload is checked against it
      // later.
      QCOMPARE(received.token, std::optional<QString>(QString::fromStdString((*response.json)[toStd(files[i].id)])));
      QVERIFY(!received.path);
    }
    QCOMPARE(r().progress.state(), (IdMap<double>{{files[0].id, 0.0}, {files[1].id, 0.0}, {files[2].id, 0.0}}));
    // These exact counts hold because no earlier test makes an offer on the shared receiver. A
    // test with an offer placed before this one would raise them.
    QCOMPARE(r().ui.shown, 1);
    QCOMPARE(r().ui.opened, 1);
    QVERIFY(r().server.recordsScreenOpen());

    const QByteArray log = m_log.take();
    QVERIFY(log.contains("server: sendRequest: " + requestId.toUtf8() + " null"));
    QVERIFY(log.contains("server: sendRequest: start " + requestId.toUtf8()));
    QVERIFY(log.contains("Destination Directory: " + folder().toUtf8()));
    QVERIFY(log.contains("trust device: {sender-token}"));
    // This text is the log line for joining the queue. An idle receiver must start the offer
    // without it.
    QVERIFY(!log.contains("进队列等待"));

    // Leaves the session in a final state, so the next test's offer starts at once instead of
    // waiting.
    QCOMPARE(cancel(r()).status, 200);
    QCOMPARE(r().status(), SessionStatus::canceledBySender);
  }

  void historyScreenOpensOncePerVisit() {
    // Brings the screen into the open state if no earlier test has done so, which lets this test
    // run on its own too.
    if (!r().server.recordsScreenOpen()) {
      QCOMPARE(offer(r(), newId(), {item(QStringLiteral("a"), 1)}).size(), 1);
      QVERIFY(cancel(r()).status == 200);
    }
    const int opened = r().ui.opened;
    QVERIFY(r().server.recordsScreenOpen());
    QCOMPARE(offer(r(), newId(), {item(QStringLiteral("a"), 1)}).size(), 1);
    QCOMPARE(r().ui.opened, opened); // still on screen
    QVERIFY(cancel(r()).status == 200);

    // Plays the user leaving the screen. Only after this may the next accepted offer open it
    // again, so the counter goes up by exactly one.
    r().ui.closeHistory();
    QVERIFY(!r().server.recordsScreenOpen());
    QCOMPARE(offer(r(), newId(), {item(QStringLiteral("a"), 1)}).size(), 1);
    QCOMPARE(r().ui.opened, opened + 1);
    QVERIFY(r().server.recordsScreenOpen());
    QVERIFY(cancel(r()).status == 200);
  }

  void trustedSendersAreStored() {
    QCOMPARE(offer(r(), newId(), {item(QStringLiteral("a"), 1)}, QStringLiteral("token-b")).size(), 1);
    QVERIFY(cancel(r()).status == 200);
    QCOMPARE(offer(r(), newId(), {item(QStringLiteral("a"), 1)}, QStringLiteral("token-b")).size(), 1);
    QVERIFY(cancel(r()).status == 200);
    // The first entry comes from earlier tests, whose offers used the default token. The second
    // was offered twice here and is expected once, after the first.
    const QStringList expected{QString::fromLatin1(kSenderToken), QStringLiteral("token-b")};
    QCOMPARE(r().trust.state(), expected);
    QStringList stored;
    // The file is written after the answer has gone out, so the stored values are polled until
    // they match the state in memory.
    QVERIFY(waitFor([&] {
      stored.clear();
      if (NamedStore *named = r().store.find(QString::fromLatin1(TrustDeviceNotifier::kStoreName))) {
        // A value of another type is shown as a question mark, so it makes the lists differ
        // instead of being converted.
        for (const StoreValue &value : named->values())
          stored.append(value.is<QString>() ? value.as<QString>() : QStringLiteral("?"));
      }
      return stored == expected;
    }));
  }

  void trustRewritesFollowTheNewestSet() {
    QTemporaryDir dir;
    // A store of its own, so the rapid changes below do not touch the tokens that the shared
    // receiver has kept.
    RecordStore store(dir.path());
    store.registerDefaultCodecs();
    TrustDeviceNotifier trust(store);
    // Back to back, before any write has finished.
    trust.add(QStringLiteral("a"));
    trust.add(QStringLiteral("b"));
    trust.add(QStringLiteral("a"));
    // Adding "a" a second time neither repeats it nor moves it to the end.
    QCOMPARE(trust.state(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    QVERIFY(m_log.take().contains("trust device: {a, b}"));
    // Three calls in a row may overlap with writes still running. What counts is that the stored
    // list ends up as the newest set and not as an older one that was written late.
    QVERIFY(waitFor([&] {
      NamedStore *named = store.find(QString::fromLatin1(TrustDeviceNotifier::kStoreName));
      return named && named->values() ==
                          QList<StoreValue>{StoreValue::of(QStringLiteral("a")), StoreValue::of(QStringLiteral("b"))};
    }));
    // Let the last rewrite settle before the store goes.
    runTask(store.find(QString::fromLatin1(TrustDeviceNotifier::kStoreName))->settled());
  }

  void invalidBodiesChangeNothing_data() {
    QTest::addColumn<QByteArray>("body");
    // Each row below starts from this valid request and spoils one thing, so a refusal can be
    // traced to that one change.
    const ordered_json valid = requestJson(QStringLiteral("bad"), {item(QStringLiteral("a"), 1)});
    const auto dumped = [](const ordered_json &json) { return QByteArray::fromStdString(json.dump()); };
    auto without = [&](const char *member) {
      ordered_json json = valid;
      json.erase(member);
      return dumped(json);
    };
    auto withItemMember = [&](const char *member, const ordered_json &value) {
      ordered_json json = valid;
      // member0 is the name requestJson() gives to the first and here only item.
      json["files"]["member0"][member] = value;
      return dumped(json);
    };
    ordered_json filesAsArray = valid;
    // The item itself stays valid and only its container changes, from an object to an array.
    filesAsArray["files"] = ordered_json::array({valid["files"]["member0"]});
    ordered_json infoWithoutToken = valid;
    infoWithoutToken["info"].erase("token");

    QTest::newRow("not JSON") << QByteArray("hello");
    QTest::newRow("empty body") << QByteArray();
    QTest::newRow("JSON array") << QByteArray("[1,2]");
    QTest::newRow("missing requestId") << without("requestId");
    QTest::newRow("missing files") << without("files");
    QTest::newRow("missing info") << without("info");
    QTest::newRow("info without token") << dumped(infoWithoutToken);
    QTest::newRow("files as array") << dumped(filesAsArray);
    QTest::newRow("size as text") << withItemMember("size", "12");
    // Built by a lambda called on the spot, because without() removes only members at the top
    // level and this one sits inside an item.
    QTest::newRow("missing fileName") << [&] {
      ordered_json json = valid;
      json["files"]["member0"].erase("fileName");
      return dumped(json);
    }();
    QTest::newRow("unknown fileType") << withItemMember("fileType", "spreadsheet");
    QTest::newRow("preview as number") << withItemMember("preview", 3);
  }
  void invalidBodiesChangeNothing() {
    QFETCH(QByteArray, body);
    // A session under way, so that a stray change or queueing would show.
    const QString requestId = newId();
    QCOMPARE(offer(r(), requestId, {item(QStringLiteral("a"), 1)}).size(), 1);
    // A copy of the whole state, compared again after the refusal, so a change to any compared
    // part of it would be noticed.
    const std::optional<ServerState> before = r().server.state();
    m_log.take();

    HttpRequestOptions options;
    // Sent as raw bytes, since some of the rows are not JSON at all.
    options.bytes = body;
    const ClientResponse response = finish(postAsync(url(r(), ApiRoute::sendRequest), std::move(options)));
    // The sender is at fault, not us.
    QCOMPARE(response.status, 400);
    QCOMPARE(response.body, QByteArray("Bad Request"));
    QVERIFY(response.header("content-type").startsWith("text/plain"));
    QCOMPARE(r().server.state(), before);
    QVERIFY(r().server.waitList().isEmpty());
    QVERIFY(!m_log.take().contains("进队列等待"));
    QVERIFY(cancel(r()).status == 200);
  }

  void emptyRequestIsBadRequestAndReleasesTheNext() {
    // Alone: 400 and an empty waiting session.
    const int shown = r().ui.shown;
    const QString lonely = newId();
    // An offer without items is refused, yet it becomes the current session with the status
    // waiting. That status does not count as transferring, so the next offer is not held back by
    // it.
    const ClientResponse alone = finish(offerAsync(r(), lonely, {}));
    QCOMPARE(alone.status, 400);
    QCOMPARE(alone.body, QByteArray("Bad Request"));
    QVERIFY(r().session());
    QCOMPARE(r().session()->id, lonely);
    QCOMPARE(r().status(), SessionStatus::waiting);
    QVERIFY(r().session()->files.isEmpty());
    // The refusal comes before the window would be shown.
    QCOMPARE(r().ui.shown, shown);

    // Behind a transfer: released in turn, and releasing the one behind it.
    QCOMPARE(offer(r(), newId(), {item(QStringLiteral("a"), 1)}).size(), 1);
    const QString emptyId = newId();
    const QString nextId = newId();
    const auto empty = offerAsync(r(), emptyId, {});
    // Waiting for the queue to grow before the next offer goes out settles which of the two comes
    // first.
    QVERIFY(waitFor([&] { return r().server.waitList().size() == 1; }));
    const FileDto next = item(QStringLiteral("n"), 1);
    const auto following = offerAsync(r(), nextId, {next});
    QVERIFY(waitFor([&] { return r().server.waitList().size() == 2; }));
    QCOMPARE(r().server.waitList(), (QStringList{emptyId, nextId}));
    QVERIFY(!empty->done && !following->done);

    // Ending the transfer gives the turn to the empty offer. That one ends with a 400 and never
    // reaches a transfer, so it has to pass the turn on itself, or the offer behind it would wait
    // forever.
    QCOMPARE(cancel(r()).status, 200);
    const ClientResponse emptyAnswer = finish(empty);
    QCOMPARE(emptyAnswer.status, 400);
    QCOMPARE(emptyAnswer.body, QByteArray("Bad Request"));
    const ClientResponse nextAnswer = finish(following);
    QCOMPARE(nextAnswer.status, 200);
    QVERIFY(nextAnswer.json);
    QCOMPARE(keysOf(*nextAnswer.json), QStringList{next.id});
    QCOMPARE(r().session()->id, nextId);
    const QByteArray log = m_log.take();
    QVERIFY(log.contains("server: task stream listen: " + emptyId.toUtf8()));
    QVERIFY(log.contains("server: task stream listen: " + nextId.toUtf8()));
    QVERIFY(cancel(r()).status == 200);
  }

  void decisionsOtherThanAcceptingAll_data() {
    QTest::addColumn<QString>("decision");
    QTest::newRow("session closed before the decision") << QStringLiteral("closed");
    QTest::newRow("empty decision") << QStringLiteral("empty");
    QTest::newRow("no decision") << QStringLiteral("none");
    QTest::newRow("one item of two") << QStringLiteral("partial");
  }
  void decisionsOtherThanAcceptingAll() {
    QFETCH(QString, decision);
    // Three offers stand in line: one running, the tested one behind it, and a later one that
    // shows whether the turn is passed on after each kind of decision.
    const QString firstId = newId();
    QCOMPARE(offer(r(), firstId, {item(QStringLiteral("first"), 1)}).size(), 1);
    const QString testedId = newId();
    const FileDto kept = item(QStringLiteral("kept.txt"), 4);
    const FileDto left = item(QStringLiteral("left.txt"), 4);
    const auto tested = offerAsync(r(), testedId, {kept, left});
    QVERIFY(waitFor([&] { return r().server.waitList().size() == 1; }));
    const QString laterId = newId();
    const auto later = offerAsync(r(), laterId, {item(QStringLiteral("later"), 1)});
    QVERIFY(waitFor([&] { return r().server.waitList().size() == 2; }));

    ServerNotifier &server = r().server;
    // Runs inside the tested request's own handler, when the window is shown, so this decision
    // arrives before the receiver accepts everything by itself. It is set while both offers wait
    // and is used up by the tested one, before the locals it refers to go away.
    r().ui.onShow = [&] {
      if (decision == QLatin1String("closed"))
        server.closeSession();
      else if (decision == QLatin1String("empty"))
        server.acceptFileRequest(ReceiveDecision{});
      else if (decision == QLatin1String("none"))
        server.acceptFileRequest(std::nullopt);
      else
        server.acceptFileRequest(ReceiveDecision{{kept.id, QStringLiteral("renamed.txt")}});
    };
    m_log.take();
    QCOMPARE(cancel(r()).status, 200);
    const ClientResponse answer = finish(tested);

    if (decision == QLatin1String("partial")) {
      QCOMPARE(answer.status, 200);
      QVERIFY(answer.json);
      QCOMPARE(keysOf(*answer.json), QStringList{kept.id});
      const QString token = QString::fromStdString((*answer.json)[toStd(kept.id)].get<std::string>());
      // An item that the decision does not mention is skipped: it has neither a token nor a name,
      // and the session does not wait for it.
      QCOMPARE(r().item(left.id)->status, FileStatus::skipped);
      QVERIFY(!r().item(left.id)->token && !r().item(left.id)->desiredName);
      QCOMPARE(r().item(kept.id)->desiredName, std::optional<QString>(QStringLiteral("renamed.txt")));
      // Uses the token of the accepted item for the skipped one. A token is good only for its own
      // item, and the skipped item has none.
      QCOMPARE(upload(r(), testedId, left.id, token, "left").status, 400);
      QVERIFY(m_log.take().contains("Wrong token"));
      QVERIFY(!later->done);
      // With the other item skipped, this single upload completes the session, and only then does
      // the later offer get its turn. In the other three cases it goes ahead without any upload.
      QCOMPARE(upload(r(), testedId, kept.id, token, "kept").status, 200);
      QCOMPARE(readFile(folder() + QStringLiteral("/renamed.txt")), QByteArray("kept"));
      QCOMPARE(r().handed.last().status, SessionStatus::finished);
    } else if (decision == QLatin1String("closed")) {
      QCOMPARE(answer.status, 200);
      QVERIFY(answer.json);
      // Closing the session before a decision is not an error for the sender: the answer is a 200
      // whose body says that the offer was declined.
      QCOMPARE(QByteArray::fromStdString(answer.json->dump()), QByteArray("{\"status\":\"declined\"}"));
      QVERIFY(m_log.take().contains("server sendRequest：已拒绝"));
    } else if (decision == QLatin1String("empty")) {
      QCOMPARE(answer.status, 200);
      QVERIFY(answer.json);
      // An empty decision is an answer with no tokens, unlike no decision at all, which the last
      // branch expects as a 400.
      QCOMPARE(QByteArray::fromStdString(answer.json->dump()), QByteArray("{}"));
    } else {
      QCOMPARE(answer.status, 400);
      QCOMPARE(answer.body, QByteArray("Bad Request"));
    }

    // Whatever the decision, the request behind it goes next.
    const ClientResponse next = finish(later);
    QCOMPARE(next.status, 200);
    QCOMPARE(r().session()->id, laterId);
    QCOMPARE(r().status(), SessionStatus::sending);
    QVERIFY(cancel(r()).status == 200);
  }

  void missingDownloadsFolderIs500AndHoldsNothingBack() {
    // Without a folder from the platform and with none in the settings, the receiver has nowhere
    // to save. That is its own fault, hence a 500 and not a 400.
    r().platform.downloads.reset();
    const QString requestId = newId();
    const FileDto offered = item(QStringLiteral("a"), 1);
    const ClientResponse response = finish(offerAsync(r(), requestId, {offered}));
    QCOMPARE(response.status, 500);
    QCOMPARE(r().session()->id, requestId);
    // The offer has got as far as its session with the item in it, but it was never accepted, so
    // the status is still waiting.
    QCOMPARE(r().status(), SessionStatus::waiting);
    QCOMPARE(r().session()->files.size(), 1);
    QCOMPARE(r().session()->destinationDirectory, QString());

    // Not transferring: the next request starts at once.
    r().platform.downloads = folder();
    const QString nextId = newId();
    QCOMPARE(offer(r(), nextId, {item(QStringLiteral("b"), 1)}).size(), 1);
    QCOMPARE(r().session()->id, nextId);
    QVERIFY(!m_log.take().contains("进队列等待"));
    QVERIFY(cancel(r()).status == 200);
  }

  void settingsDestinationWins() {
    QTemporaryDir chosen;
    // The platform's downloads folder is still set, so this shows which of the two takes
    // precedence. init() clears the setting again before the next test.
    r().settings.setDestination(chosen.path());
    const QString requestId = newId();
    const FileDto offered = item(QStringLiteral("chosen.bin"), 4);
    const auto tokens = offer(r(), requestId, {offered});
    QCOMPARE(r().session()->destinationDirectory, chosen.path());
    QCOMPARE(upload(r(), requestId, offered.id, tokens.value(offered.id), "abcd").status, 200);
    QCOMPARE(readFile(chosen.path() + QStringLiteral("/chosen.bin")), QByteArray("abcd"));
    QVERIFY(entriesOf(folder()).isEmpty());
    QVERIFY(m_log.take().contains("Destination Directory: " + chosen.path().toUtf8()));
  }

  // --- uploads --------------------------------------------------------------

  void uploadSavesEachItemOnceAndHandsOverEveryTime() {
    const QString requestId = newId();
    // Large enough to cross the progress step of 102400 bytes twice.
    const QByteArray first = randomBytes(300000);
    const QByteArray second = randomBytes(5000);
    const FileDto a = item(QStringLiteral("big.bin"), first.size());
    const FileDto b = item(QStringLiteral("small.bin"), second.size());
    const auto tokens = offer(r(), requestId, {a, b});
    QCOMPARE(tokens.size(), 2);

    const ClientResponse saved = upload(r(), requestId, a.id, tokens.value(a.id), first);
    QCOMPARE(saved.status, 200);
    QVERIFY(saved.body.isEmpty());
    const QString pathA = folder() + QStringLiteral("/big.bin");
    QCOMPARE(readFile(pathA), first);
    QCOMPARE(r().item(a.id)->status, FileStatus::finished);
    QCOMPARE(r().item(a.id)->path, std::optional<QString>(pathA));
    // The token is gone once it has admitted an upload, which is why the repeated upload further
    // down is refused.
    QVERIFY(!r().item(a.id)->token);
    QCOMPARE(r().status(), SessionStatus::sending);
    QVERIFY(r().session()->startTime);
    QVERIFY(!r().session()->endTime);
    // The history gets the session after each saved item, here with the second one still queued,
    // and not only at the end.
    QCOMPARE(r().handed.size(), 1);
    QCOMPARE(r().handed.last().files.at(0).second.status, FileStatus::finished);
    QCOMPARE(r().handed.last().files.at(1).second.status, FileStatus::queue);
    // At most once per 102400 bytes, the last one complete.
    const QList<double> progress = r().reported.value(a.id);
    QCOMPARE(progress.first(), 0.0);
    QCOMPARE(progress.last(), 1.0);
    // For 300000 bytes the division gives 2, so at most four values are allowed: the 0 at the
    // start, two steps in between and the 1 at the end.
    QVERIFY(progress.size() <= 2 + first.size() / 102400);
    QVERIFY(std::is_sorted(progress.begin(), progress.end()));
    QByteArray log = m_log.take();
    QVERIFY(log.contains("server: send: requestId:" + requestId.toUtf8() + " fileId:" + a.id.toUtf8()));
    // Written under a hidden part name, renamed once whole.
    QVERIFY(log.contains("Saving big.bin to " + folder().toUtf8() + "/.big.bin.tossly-"));
    // Hidden files are listed as well, so this also shows that the part file is gone after the
    // rename.
    QCOMPARE(QDir(folder()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("big.bin")});
    QVERIFY(log.contains("Saved big.bin."));

    // The token admitted one upload only.
    const ClientResponse again = upload(r(), requestId, a.id, tokens.value(a.id), "other");
    QCOMPARE(again.status, 400);
    QCOMPARE(again.body, QByteArray("Bad Request"));
    QVERIFY(m_log.take().contains("Wrong token"));
    QCOMPARE(readFile(pathA), first);
    QCOMPARE(entriesOf(folder()), QStringList{QStringLiteral("big.bin")});
    // A refused upload is not handed to the history.
    QCOMPARE(r().handed.size(), 1);

    QCOMPARE(upload(r(), requestId, b.id, tokens.value(b.id), second).status, 200);
    QCOMPARE(readFile(folder() + QStringLiteral("/small.bin")), second);
    QCOMPARE(r().status(), SessionStatus::finished);
    QVERIFY(r().session()->endTime);
    QCOMPARE(r().handed.size(), 2);
    // What the history received last is the session in its final form, including the end time.
    QCOMPARE(r().handed.last(), *r().session());
    log = m_log.take();
    QVERIFY(log.contains("server provider finish  hasError:false status:{" + a.id.toUtf8() + ": finished, " +
                         b.id.toUtf8() + ": finished}"));
    QVERIFY(log.contains("Received all files. " + requestId.toUtf8()));

    // A finished session takes no more uploads.
    QCOMPARE(upload(r(), requestId, b.id, tokens.value(b.id), second).status, 400);
    QVERIFY(m_log.take().contains("No session or wrong IP. Current status: finished"));
  }

  void refusedUploads_data() {
    QTest::addColumn<QString>("omitted");
    QTest::addColumn<bool>("wrongToken");
    QTest::addColumn<bool>("unknownItem");
    QTest::addColumn<QByteArray>("logged");
    QTest::newRow("no token") << QStringLiteral("token") << false << false << QByteArray("Missing parameters");
    QTest::newRow("no fileId") << QStringLiteral("fileId") << false << false << QByteArray("Missing parameters");
    QTest::newRow("no requestId") << QStringLiteral("requestId") << false << false << QByteArray("Missing parameters");
    QTest::newRow("wrong token") << QString() << true << false << QByteArray("Wrong token");
    QTest::newRow("unknown item") << QString() << false << true << QByteArray("Wrong token");
  }
  void refusedUploads() {
    QFETCH(QString, omitted);
    QFETCH(bool, wrongToken);
    QFETCH(bool, unknownItem);
    QFETCH(QByteArray, logged);
    const QString requestId = newId();
    const FileDto offered = item(QStringLiteral("a.txt"), 5);
    const auto tokens = offer(r(), requestId, {offered});
    QList<QPair<QString, QString>> query{{"requestId", requestId},
                                         {"fileId", unknownItem ? newId() : offered.id},
                                         {"token", wrongToken ? newId() : tokens.value(offered.id)}};
    // Removes the one parameter that the row names. Rows about a wrong token or an unknown item
    // keep all three.
    query.removeIf([&](const QPair<QString, QString> &entry) { return entry.first == omitted; });
    m_log.take();
    const ClientResponse refused = upload(r(), query, "hello");
    QCOMPARE(refused.status, 400);
    QCOMPARE(refused.body, QByteArray("Bad Request"));
    QVERIFY(m_log.take().contains(logged));
    QVERIFY(entriesOf(folder()).isEmpty());
    // A refusal must not use anything up: the item is still queued, nothing was handed over, and
    // the upload below goes through with the same token.
    QCOMPARE(r().item(offered.id)->status, FileStatus::queue);
    QVERIFY(r().handed.isEmpty());

    // The token is still good, and the request id is not compared.
    QCOMPARE(upload(r(), QStringLiteral("not-the-request"), offered.id, tokens.value(offered.id), "hello").status, 200);
    QCOMPARE(readFile(folder() + QStringLiteral("/a.txt")), QByteArray("hello"));
    QCOMPARE(r().status(), SessionStatus::finished);
  }

  void uploadFromAnotherAddressIsRefused() {
    const QString requestId = newId();
    const FileDto offered = item(QStringLiteral("a.txt"), 5);
    // This session belongs to the second loopback address, while upload() and cancel() always come
    // from 127.0.0.1.
    const auto other = connectFrom(quint16(r().port), QString::fromLatin1(kOtherLocal));
    QVERIFY2(other, "cannot connect from 127.0.0.2");
    other->send(rawPost(apiRoutePath(ApiRoute::sendRequest),
                        QByteArray::fromStdString(requestJson(requestId, {offered}).dump())));
    const auto answer = other->readResponse();
    QVERIFY(answer);
    QCOMPARE(answer->status, 200);
    const ordered_json tokens = json_read::parse(answer->body);
    const QString token = QString::fromStdString(tokens[toStd(offered.id)].get<std::string>());
    QCOMPARE(r().session()->sender.ip, QStringList{QString::fromLatin1(kOtherLocal)});
    m_log.take();

    // The item and the token are right and only the address differs, so the refusal can come from
    // nothing else.
    const ClientResponse refused = upload(r(), requestId, offered.id, token, "hello");
    QCOMPARE(refused.status, 400);
    QVERIFY(m_log.take().contains("No session or wrong IP. Current status: sending"));
    QVERIFY(entriesOf(folder()).isEmpty());
    // The token stays in place, since an attempt from elsewhere must not take the upload away from
    // the real sender.
    QCOMPARE(r().item(offered.id)->token, std::optional<QString>(token));

    // A cancel from elsewhere is answered and ignored.
    const ClientResponse ignored = cancel(r());
    QCOMPARE(ignored.status, 200);
    QVERIFY(ignored.body.isEmpty());
    QCOMPARE(r().status(), SessionStatus::sending);
    QVERIFY(!m_log.take().contains("cancelBySender"));

    // Sent over the connection that made the offer, so it comes from the session's own address and
    // takes effect.
    other->send(rawPost(apiRoutePath(ApiRoute::cancel), QByteArray()));
    const auto cancelled = other->readResponse();
    QVERIFY(cancelled);
    QCOMPARE(cancelled->status, 200);
    QCOMPARE(r().status(), SessionStatus::canceledBySender);
  }

  void sameNameNeverOverwrites() {
    // One clash is with a file that was there before the session, the other is between two items
    // of the same session.
    QFile existing(folder() + QStringLiteral("/b.txt"));
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write("old");
    existing.close();
    const QString requestId = newId();
    const QList<FileDto> files{item(QStringLiteral("a.txt"), 1), item(QStringLiteral("a.txt"), 1),
                               item(QStringLiteral("b.txt"), 1)};
    const auto tokens = offer(r(), requestId, files);
    const QStringList contents{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")};
    for (qsizetype i = 0; i < files.size(); ++i)
      QCOMPARE(upload(r(), requestId, files[i].id, tokens.value(files[i].id), contents[i].toUtf8()).status, 200);
    QCOMPARE(readFile(folder() + QStringLiteral("/a.txt")), QByteArray("1"));
    // The number goes before the extension and starts at 2: the second a.txt becomes a-2.txt.
    QCOMPARE(readFile(folder() + QStringLiteral("/a-2.txt")), QByteArray("2"));
    QCOMPARE(readFile(folder() + QStringLiteral("/b.txt")), QByteArray("old"));
    QCOMPARE(readFile(folder() + QStringLiteral("/b-2.txt")), QByteArray("3"));
    QCOMPARE(r().item(files[1].id)->path, std::optional<QString>(folder() + QStringLiteral("/a-2.txt")));
  }

  void simultaneousUploadsOfOneNameGetTwoPaths() {
    const QString requestId = newId();
    const QByteArray one = randomBytes(400000);
    const QByteArray two = randomBytes(400000);
    const QList<FileDto> files{item(QStringLiteral("same.bin"), one.size()),
                               item(QStringLiteral("same.bin"), two.size())};
    const auto tokens = offer(r(), requestId, files);
    HttpRequestOptions first;
    first.bytes = one;
    HttpRequestOptions second;
    second.bytes = two;
    // Both uploads are started before either is awaited, so they can choose their paths while
    // neither file is finished.
    const auto a =
        postAsync(url(r(), ApiRoute::send,
                      QList<QPair<QString, QString>>{
                          {"requestId", requestId}, {"fileId", files[0].id}, {"token", tokens.value(files[0].id)}}),
                  std::move(first));
    const auto b =
        postAsync(url(r(), ApiRoute::send,
                      QList<QPair<QString, QString>>{
                          {"requestId", requestId}, {"fileId", files[1].id}, {"token", tokens.value(files[1].id)}}),
                  std::move(second));
    QCOMPARE(finish(a).status, 200);
    QCOMPARE(finish(b).status, 200);
    const QString pathA = *r().item(files[0].id)->path;
    const QString pathB = *r().item(files[1].id)->path;
    // Which of the two gets the plain name depends on timing. The test therefore asks each item
    // for its path and compares the content there.
    QVERIFY(pathA != pathB);
    QCOMPARE(readFile(pathA), one);
    QCOMPARE(readFile(pathB), two);
    // Sorted by name, same-2.bin comes first because the hyphen precedes the dot in the character
    // order.
    QCOMPARE(entriesOf(folder()), (QStringList{QStringLiteral("same-2.bin"), QStringLiteral("same.bin")}));
  }

  // The top folder of a session's tree is chosen once, by the never-overwrite
  // rule: what is there already (a folder, a file, a link) stays untouched,
  // every file of the session, also those uploading at once, lands in the
  // one folder chosen, and the next session chooses anew.
  void aTreeGetsAFolderOfItsOwn() {
    QVERIFY(QDir(folder()).mkpath(QStringLiteral("Photos/2024")));
    // Lies beside the downloads folder, so the temporary folder does not remove it. The guard
    // does, also when a check returns early.
    const QString outside = m_downloads->path() + QStringLiteral("-outside");
    QVERIFY(QDir().mkpath(outside));
    const auto removeOutside = qScopeGuard([outside] { QDir(outside).removeRecursively(); });
    // A link takes up the second name. Following it would put the session's files outside the
    // destination.
    QVERIFY(QFile::link(outside, folder() + QStringLiteral("/Photos-2")));

    // Photos and Photos-2 are taken, so the first session gets Photos-3, and the second finds that
    // one taken too and gets Photos-4.
    for (const QString &expected : {QStringLiteral("Photos-3"), QStringLiteral("Photos-4")}) {
      const QString requestId = newId();
      const QByteArray one = randomBytes(300000);
      const QByteArray two = randomBytes(300000);
      const QList<FileDto> files{item(QStringLiteral("Photos/2024/a.jpg"), one.size()),
                                 item(QStringLiteral("Photos\\2024\\b.jpg"), two.size()),
                                 item(QStringLiteral("Photos/c.txt"), 1)};
      const auto tokens = offer(r(), requestId, files);
      QCOMPARE(tokens.size(), 3);
      HttpRequestOptions first;
      first.bytes = one;
      HttpRequestOptions second;
      second.bytes = two;
      const auto a =
          postAsync(url(r(), ApiRoute::send,
                        QList<QPair<QString, QString>>{
                            {"requestId", requestId}, {"fileId", files[0].id}, {"token", tokens.value(files[0].id)}}),
                    std::move(first));
      const auto b =
          postAsync(url(r(), ApiRoute::send,
                        QList<QPair<QString, QString>>{
                            {"requestId", requestId}, {"fileId", files[1].id}, {"token", tokens.value(files[1].id)}}),
                    std::move(second));
      QCOMPARE(finish(a).status, 200);
      QCOMPARE(finish(b).status, 200);
      // The third item comes after the other two are done and must still go to the top folder they
      // were given, not to a new one.
      QCOMPARE(upload(r(), requestId, files[2].id, tokens.value(files[2].id), "c").status, 200);
      const QString top = folder() + QLatin1Char('/') + expected;
      QCOMPARE(r().item(files[0].id)->path, std::optional<QString>(top + QStringLiteral("/2024/a.jpg")));
      QCOMPARE(r().item(files[1].id)->path, std::optional<QString>(top + QStringLiteral("/2024/b.jpg")));
      QCOMPARE(r().item(files[2].id)->path, std::optional<QString>(top + QStringLiteral("/c.txt")));
      QCOMPARE(readFile(top + QStringLiteral("/2024/a.jpg")), one);
      QCOMPARE(readFile(top + QStringLiteral("/2024/b.jpg")), two);
      QTRY_COMPARE(r().status(), SessionStatus::finished);
    }
    // Both sessions made exactly one folder each. The two checks below show that the old folder
    // and the target of the link received nothing.
    QCOMPARE(entriesOf(folder()), (QStringList{"Photos", "Photos-2", "Photos-3", "Photos-4"}));
    QVERIFY(entriesOf(folder() + QStringLiteral("/Photos/2024")).isEmpty());
    QVERIFY(entriesOf(outside).isEmpty());
  }

  // A relative path keeps its folders below the destination, and nothing
  // climbs out of it.
  void namesStayInsideTheFolder_data() {
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("expected"); // empty: any name, as long as it is inside
    QTest::newRow("sub folder") << QStringLiteral("sub/a.txt") << QStringLiteral("sub/a.txt");
    QTest::newRow("climbing") << QStringLiteral("../../x.txt") << QStringLiteral("x.txt");
    // Parts that climb are dropped, not resolved: of a, three times dot dot, and x.txt, only a and
    // x.txt remain. Resolving them would have lost the a.
    QTest::newRow("climbing from a folder") << QStringLiteral("a/../../../x.txt") << QStringLiteral("a/x.txt");
    QTest::newRow("absolute") << QStringLiteral("/etc/passwd") << QStringLiteral("etc/passwd");
    // The drive part disappears and the rest becomes a relative path with slashes.
    QTest::newRow("windows path") << QStringLiteral("C:\\a\\b.txt") << QStringLiteral("a/b.txt");
    QTest::newRow("dots and empty parts") << QStringLiteral("./a//./b.txt") << QStringLiteral("a/b.txt");
    QTest::newRow("climbing only") << QStringLiteral("../../") << QStringLiteral("file");
    QTest::newRow("dot dot") << QStringLiteral("..") << QString();
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("control characters") << QStringLiteral("a\nb\tc.txt") << QString();
  }
  void namesStayInsideTheFolder() {
    QFETCH(QString, offered);
    QFETCH(QString, expected);
    const QString requestId = newId();
    const FileDto file = item(offered, 2);
    const auto tokens = offer(r(), requestId, {file});
    QCOMPARE(upload(r(), requestId, file.id, tokens.value(file.id), "hi").status, 200);
    const QStringList entries = entriesOf(folder());
    // One entry only: either the file itself or the top folder of its path, and no part file
    // beside it.
    QCOMPARE(entries.size(), 1);
    const QString saved = *r().item(file.id)->path;
    const QString within = QDir(folder()).relativeFilePath(saved);
    if (!expected.isEmpty())
      QCOMPARE(within, expected);
    // Compares with the first part of the relative path. For sub/a.txt the folder contains just
    // sub.
    QCOMPARE(entries.first(), within.section(QLatin1Char('/'), 0, 0));
    QCOMPARE(readFile(saved), QByteArray("hi"));
    // The first half looks at the path as text, the second follows links to the real location. The
    // added slash keeps a neighbour whose name merely begins like the folder's from passing.
    QVERIFY2(
        !within.startsWith(QStringLiteral("..")) &&
            QFileInfo(saved).canonicalFilePath().startsWith(QFileInfo(folder()).canonicalFilePath() + QLatin1Char('/')),
        qPrintable(saved));
    // Looks one level above the destination as well, independently of the path that the receiver
    // reports.
    QVERIFY(!QFileInfo::exists(QFileInfo(folder()).absolutePath() + QStringLiteral("/x.txt")));
  }

  void textItems_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<std::optional<QString>>("preview");
    QTest::addColumn<bool>("fileKept");
    QTest::newRow("text preview") << int(FileType::textPreview) << std::optional<QString>(QStringLiteral("hello there"))
                                  << false;
    QTest::newRow("text link") << int(FileType::textLink)
                               << std::optional<QString>(QStringLiteral("see https://example.org")) << false;
    QTest::newRow("empty preview") << int(FileType::textPreview) << std::optional<QString>(QString()) << true;
    QTest::newRow("plain-text file") << int(FileType::text) << std::optional<QString>() << true;
  }
  void textItems() {
    QFETCH(int, type);
    QFETCH(std::optional<QString>, preview);
    QFETCH(bool, fileKept);
    const QString requestId = newId();
    // The body is the same text as the preview, or a fixed word when the item has none, so the
    // offered size matches what is sent.
    const QByteArray content = preview.value_or(QStringLiteral("plain")).toUtf8();
    const FileDto text = item(QStringLiteral("note.txt"), content.size(), FileType(type), preview);
    const auto tokens = offer(r(), requestId, {text});
    QCOMPARE(upload(r(), requestId, text.id, tokens.value(text.id), content).status, 200);
    // A text whose preview carries the content is not written to disk; the history keeps it
    // through the preview. An empty preview does not count as content, so that item is saved as a
    // file.
    QCOMPARE(QFileInfo::exists(folder() + QStringLiteral("/note.txt")), fileKept);
    QCOMPARE(r().handed.size(), 1);
    const ReceivingFile &recorded = r().handed.last().files.first().second;
    QCOMPARE(recorded.status, FileStatus::finished);
    QCOMPARE(recorded.file.preview, preview);
    QCOMPARE(r().status(), SessionStatus::finished);
  }

  void emptyItemProgressGoesFromZeroToOne() {
    const QString requestId = newId();
    const FileDto empty = item(QStringLiteral("empty.bin"), 0);
    const auto tokens = offer(r(), requestId, {empty});
    QCOMPARE(upload(r(), requestId, empty.id, tokens.value(empty.id), QByteArray()).status, 200);
    QVERIFY(QFileInfo::exists(folder() + QStringLiteral("/empty.bin")));
    QCOMPARE(QFileInfo(folder() + QStringLiteral("/empty.bin")).size(), 0);
    // A size of 0 leaves no fraction to compute, yet the progress must still run from start to
    // end, with no other value in between.
    QCOMPARE(r().reported.value(empty.id), (QList<double>{0.0, 1.0}));
    QCOMPARE(r().status(), SessionStatus::finished);
  }

  void lengthIsNotComparedWithSize() {
    const QString requestId = newId();
    // The first item announces 10 bytes and sends 3, the second announces 2 and sends 6. Both are
    // accepted and saved as they arrive, so the offered size is only a statement by the sender.
    const FileDto shorter = item(QStringLiteral("short.bin"), 10);
    const FileDto longer = item(QStringLiteral("long.bin"), 2);
    const auto tokens = offer(r(), requestId, {shorter, longer});
    QCOMPARE(upload(r(), requestId, shorter.id, tokens.value(shorter.id), "abc").status, 200);
    QCOMPARE(upload(r(), requestId, longer.id, tokens.value(longer.id), "abcdef").status, 200);
    QCOMPARE(readFile(folder() + QStringLiteral("/short.bin")), QByteArray("abc"));
    QCOMPARE(readFile(folder() + QStringLiteral("/long.bin")), QByteArray("abcdef"));
    QCOMPARE(r().status(), SessionStatus::finished);
  }

  void failedSavingEndsWithErrors() {
    // The destination is a file, not a folder: nothing can be saved there.
    const QString notAFolder = folder() + QStringLiteral("/plain-file");
    QFile blocker(notAFolder);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    r().settings.setDestination(notAFolder);
    const QString requestId = newId();
    const FileDto offered = item(QStringLiteral("a.bin"), 3);
    const auto tokens = offer(r(), requestId, {offered});
    const ClientResponse failed = upload(r(), requestId, offered.id, tokens.value(offered.id), "abc");
    // The sender did nothing wrong, so the answer is a 500.
    QCOMPARE(failed.status, 500);
    QCOMPARE(failed.body, QByteArray("Internal Server Error"));
    QCOMPARE(r().item(offered.id)->status, FileStatus::failed);
    QVERIFY(!r().item(offered.id)->path);
    // The only item has failed, so nothing is left to wait for and the session ends, marked as
    // having errors.
    QCOMPARE(r().status(), SessionStatus::finishedWithErrors);
    QCOMPARE(r().handed.size(), 1);
    // A failed item also counts as complete in the progress; otherwise the total could never reach
    // its end.
    QCOMPARE(r().reported.value(offered.id).last(), 1.0);
    const QByteArray log = m_log.take();
    QVERIFY(log.contains("server provider saveFile error:"));
    QVERIFY(log.contains("server provider finish  hasError:true status:{" + offered.id.toUtf8() + ": failed}"));
  }

  void brokenUploadLeavesNoFile() {
    const QString requestId = newId();
    const FileDto offered = item(QStringLiteral("broken.bin"), 100000);
    const auto tokens = offer(r(), requestId, {offered});
    TlsTestClient client(quint16(r().port));
    QVERIFY(client.connectEncrypted());
    // Announces 100000 bytes and sends 1000, so the server keeps waiting for the rest.
    client.send(rawPost(sendQuery(requestId, offered.id, tokens.value(offered.id)), randomBytes(1000), 100000));
    // The upload has to be admitted before the connection breaks. Dropped earlier, the item would
    // stay queued and the session would not end by this route.
    QVERIFY(waitFor([&] { return r().item(offered.id)->status == FileStatus::sending; }));
    client.socket().abort();
    QVERIFY(waitFor([&] { return r().status() == SessionStatus::finishedWithErrors; }));
    QCOMPARE(r().item(offered.id)->status, FileStatus::failed);
    // Hidden names are listed too, so the half-written part file must be gone as well.
    QVERIFY(entriesOf(folder()).isEmpty());
    QCOMPARE(r().handed.size(), 1);
  }

  // --- the queue and cancelling ---------------------------------------------

  void queuedRequestsStartInArrivalOrder() {
    const QString firstId = newId();
    const FileDto firstItem = item(QStringLiteral("1.bin"), 1);
    QHash<QString, QString> tokens = offer(r(), firstId, {firstItem});
    QList<QString> ids;
    QList<FileDto> items;
    QList<std::shared_ptr<Call>> calls;
    for (int i = 0; i < 3; ++i) {
      ids.append(newId());
      items.append(item(QStringLiteral("%1.bin").arg(i + 2), 1));
      calls.append(offerAsync(r(), ids.last(), {items.last()}));
      // Waiting before the next one fixes the arrival order.
      QVERIFY(waitFor([&] { return r().server.waitList().size() == i + 1; }));
    }
    QCOMPARE(r().server.waitList(), ids);
    QVERIFY(m_log.take().contains("server: sendRequest: 正在执行任务，进队列等待"));

    QString currentId = firstId;
    FileDto current = firstItem;
    for (int i = 0; i < 3; ++i) {
      // Each session here has a single item, so one upload finishes it and releases the next
      // request.
      QCOMPARE(upload(r(), currentId, current.id, tokens.value(current.id), "x").status, 200);
      const ClientResponse answer = finish(calls[i]);
      QCOMPARE(answer.status, 200);
      QVERIFY(answer.json);
      // Only one request may be released at a time; those further back still have no answer.
      for (int later = i + 1; later < 3; ++later)
        QVERIFY(!calls[later]->done);
      QCOMPARE(r().session()->id, ids[i]);
      QCOMPARE(r().status(), SessionStatus::sending);
      // Tokens belong to one session, so those of the finished one are replaced by the ones just
      // received.
      tokens.clear();
      for (const auto &[key, value] : answer.json->items())
        tokens.insert(QString::fromStdString(key), QString::fromStdString(value.get<std::string>()));
      currentId = ids[i];
      current = items[i];
      QVERIFY(m_log.take().contains("server: task stream listen: " + ids[i].toUtf8()));
    }
    QCOMPARE(upload(r(), currentId, current.id, tokens.value(current.id), "x").status, 200);
    QCOMPARE(r().status(), SessionStatus::finished);
    // The files 1.bin to 4.bin: the first session's and one from each of the three queued
    // requests.
    QCOMPARE(entriesOf(folder()).size(), 4);
  }

  void requestsArrivingTogetherAreBothServed() {
    // Two senders at the same moment: whichever arrives second must wait for
    // the first session instead of replacing it before it is accepted.
    const QList<QString> ids{newId(), newId()};
    const QList<FileDto> items{item(QStringLiteral("first.bin"), 1), item(QStringLiteral("second.bin"), 1)};
    // Each offer has a client of its own, so the order in which they reach the server is open and
    // the test must not assume one.
    const QList<std::shared_ptr<Call>> calls{offerAsync(r(), ids[0], {items[0]}), offerAsync(r(), ids[1], {items[1]})};
    QVERIFY(waitFor([&] { return calls[0]->done || calls[1]->done; }));
    // The index of the offer that was answered first; b is the other one. Everything after this
    // holds for either order.
    const int a = calls[0]->done ? 0 : 1;
    const int b = 1 - a;
    const ClientResponse accepted = finish(calls[a]);
    QCOMPARE(accepted.status, 200);
    QVERIFY(accepted.json && accepted.json->contains(toStd(items[a].id)));
    QCOMPARE(r().session()->id, ids[a]);
    // Both being answered here would mean that the second offer had replaced the first session.
    QVERIFY(!calls[b]->done);
    // On a loaded machine the other one may reach the server only now.
    QVERIFY(waitFor([&] { return !r().server.waitList().isEmpty(); }));
    QCOMPARE(r().server.waitList(), QList<QString>{ids[b]});
    QCOMPARE(r().session()->id, ids[a]);
    QVERIFY(!calls[b]->done);

    const QString token = QString::fromStdString((*accepted.json)[toStd(items[a].id)].get<std::string>());
    QCOMPARE(upload(r(), ids[a], items[a].id, token, "1").status, 200);
    const ClientResponse next = finish(calls[b]);
    QCOMPARE(next.status, 200);
    QVERIFY(next.json && next.json->contains(toStd(items[b].id)));
    // The test ends with this session still open; cleanup() closes it.
    QCOMPARE(r().session()->id, ids[b]);
  }

  void cancelBySenderReleasesTheNext() {
    const QString requestId = newId();
    const FileDto done = item(QStringLiteral("done.bin"), 1);
    const FileDto pending = item(QStringLiteral("pending.bin"), 1);
    const auto tokens = offer(r(), requestId, {done, pending});
    // One item is saved and one is outstanding when the cancel comes, so the end state shows how
    // each is treated.
    QCOMPARE(upload(r(), requestId, done.id, tokens.value(done.id), "d").status, 200);
    const QString nextId = newId();
    const auto next = offerAsync(r(), nextId, {item(QStringLiteral("n"), 1)});
    QVERIFY(waitFor([&] { return r().server.waitList().size() == 1; }));
    m_log.take();

    const ClientResponse cancelled = cancel(r());
    QCOMPARE(cancelled.status, 200);
    QVERIFY(cancelled.body.isEmpty());
    QCOMPARE(finish(next).status, 200);
    QCOMPARE(r().session()->id, nextId);

    // By now the released request has replaced the cancelled session, so its end is looked up
    // among the recorded states.
    const auto ended = std::find_if(r().sessions.cbegin(), r().sessions.cend(), [&](const ReceiveState &s) {
      return s.id == requestId && s.status == SessionStatus::canceledBySender;
    });
    QVERIFY(ended != r().sessions.cend());
    QCOMPARE(findIn(ended->files, done.id)->status, FileStatus::finished);
    // A cancel leaves the outstanding item queued, unlike an expired session, whose unfinished
    // items are marked as failed.
    QCOMPARE(findIn(ended->files, pending.id)->status, FileStatus::queue);
    QVERIFY(ended->startTime);
    const QByteArray log = m_log.take();
    QVERIFY(log.contains("server: cancelBySender sending"));
    QVERIFY(log.contains("server: cancelBySender result ServerState("));
    QVERIFY(log.contains("status: canceledBySender"));

    // A final session is not cancelled again.
    QVERIFY(cancel(r()).status == 200);
    QCOMPARE(r().status(), SessionStatus::canceledBySender);
    QVERIFY(cancel(r()).status == 200);
    QVERIFY(m_log.take().contains("server: cancelBySender canceledBySender"));
    QCOMPARE(r().status(), SessionStatus::canceledBySender);
  }

  void cancelDuringUploadKeepsTheFile() {
    const QString requestId = newId();
    const QByteArray content = randomBytes(200000);
    const FileDto offered = item(QStringLiteral("kept.bin"), content.size());
    const auto tokens = offer(r(), requestId, {offered});
    TlsTestClient client(quint16(r().port));
    QVERIFY(client.connectEncrypted());
    // Sends the first 1000 of 200000 bytes, which holds the upload open while the cancel arrives
    // on another connection.
    client.send(
        rawPost(sendQuery(requestId, offered.id, tokens.value(offered.id)), content.left(1000), content.size()));
    QVERIFY(waitFor([&] { return r().item(offered.id)->status == FileStatus::sending; }));

    QCOMPARE(cancel(r()).status, 200);
    QCOMPARE(r().status(), SessionStatus::canceledBySender);
    // The sender carries on as if nothing had happened, and the receiver reads the body to its
    // end.
    client.send(content.mid(1000));
    const auto answer = client.readResponse();
    QVERIFY(answer);
    // The sender learns that the session is over although the file was saved whole, as the next
    // check shows.
    QCOMPARE(answer->status, 400);
    QCOMPARE(answer->body, QByteArray("Bad Request"));
    QCOMPARE(readFile(folder() + QStringLiteral("/kept.bin")), content);
    // Nothing in a cancelled session is updated any more, so the item keeps the status it had at
    // the cancel and nothing goes to the history.
    QCOMPARE(r().item(offered.id)->status, FileStatus::sending);
    QVERIFY(r().handed.isEmpty());

    // Later uploads find no transferring session.
    QCOMPARE(upload(r(), requestId, offered.id, tokens.value(offered.id), "x").status, 400);
  }

  void waitingRequestWhoseSenderLeftIsSkipped() {
    QCOMPARE(offer(r(), newId(), {item(QStringLiteral("a"), 1)}).size(), 1);
    const QString goneId = newId();
    const FileDto goneItem = item(QStringLiteral("gone"), 1);
    // A raw client, because the test has to cut this connection while its request is waiting.
    TlsTestClient gone(quint16(r().port));
    QVERIFY(gone.connectEncrypted());
    gone.send(rawPost(apiRoutePath(ApiRoute::sendRequest),
                      QByteArray::fromStdString(requestJson(goneId, {goneItem}).dump())));
    QVERIFY(waitFor([&] { return r().server.waitList().size() == 1; }));
    const QString stayId = newId();
    const auto stay = offerAsync(r(), stayId, {item(QStringLiteral("stay"), 1)});
    QVERIFY(waitFor([&] { return r().server.waitList().size() == 2; }));

    // Only the two waiting senders are connected; then one of them leaves.
    HttpsServer *http = r().server.state()->httpServer;
    QVERIFY(waitFor([&] { return http->connectionCount() == 2; }));
    gone.socket().abort();
    // The server must have noticed the loss before the turn is passed on; otherwise it would start
    // a session for a sender that is no longer there.
    QVERIFY(waitFor([&] { return http->connectionCount() == 1; }));
    m_log.take();

    QCOMPARE(cancel(r()).status, 200);
    const ClientResponse answer = finish(stay);
    QCOMPARE(answer.status, 200);
    QCOMPARE(r().session()->id, stayId);
    const QByteArray log = m_log.take();
    QVERIFY(log.contains("server: sendRequest: sender gone, skipped " + goneId.toUtf8()));
    QVERIFY(!log.contains("server: sendRequest: start " + goneId.toUtf8()));
    // Skipping happens before a session is made: no published state ever carried that id.
    QVERIFY(std::none_of(r().sessions.cbegin(), r().sessions.cend(),
                         [&](const ReceiveState &s) { return s.id == goneId; }));
    QVERIFY(cancel(r()).status == 200);
  }

  // --- one sender cannot freeze or hold the receiver -------------------------

  // Only the members of the top-level "files" count; whatever else the text
  // holds, however deep, does not.
  void offeredFilesAreCountedWithoutReading_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qsizetype>("limit");
    QTest::addColumn<qsizetype>("count");
    QTest::addColumn<bool>("overLimit");
    QTest::addColumn<bool>("unreadable");
    QTest::newRow("three files") << offerText(QStringLiteral("r"), 3) << qsizetype(10) << qsizetype(3) << false
                                 << false;
    QTest::newRow("at the limit") << offerText(QStringLiteral("r"), 3) << qsizetype(3) << qsizetype(3) << false
                                  << false;
    // Together with the row above this marks the border: three files with a limit of three pass, a
    // fourth is over.
    QTest::newRow("one over") << offerText(QStringLiteral("r"), 4) << qsizetype(3) << qsizetype(4) << true << false;
    // Both files contain or sit beside other keys, x, y, z, c, d and e, and none of those is
    // counted. The result is 2, which is just within the limit.
    QTest::newRow("keys inside the items")
        << QByteArray(R"({"files":{"a":{"x":1,"y":{"z":2}},"b":{}},"info":{"c":1,"d":2,"e":3}})") << qsizetype(2)
        << qsizetype(2) << false << false;
    QTest::newRow("files deeper down") << QByteArray(R"({"info":{"files":{"a":1,"b":2,"c":3}}})") << qsizetype(2)
                                       << qsizetype(0) << false << false;
    QTest::newRow("files as array") << QByteArray(R"({"files":[{"a":1},{"b":2},{"c":3}]})") << qsizetype(2)
                                    << qsizetype(0) << false << false;
    // When the member appears twice, the later one counts: 1 for c, not 3 for all of them.
    QTest::newRow("repeated files") << QByteArray(R"({"files":{"a":1,"b":2},"files":{"c":3}})") << qsizetype(2)
                                    << qsizetype(1) << false << false;
    // The text breaks off after the first file. That one has been counted, but the result is
    // marked as unreadable.
    QTest::newRow("not JSON") << QByteArray(R"({"files":{"a":1,)") << qsizetype(2) << qsizetype(1) << false << true;
    // A hundred thousand open brackets. The count has to end with a plain result and must not run
    // out of stack on the way.
    QTest::newRow("deep nesting") << QByteArray(100000, '[') << qsizetype(2) << qsizetype(0) << false << true;
  }
  void offeredFilesAreCountedWithoutReading() {
    QFETCH(QByteArray, text);
    QFETCH(qsizetype, limit);
    QFETCH(qsizetype, count);
    QFETCH(bool, overLimit);
    QFETCH(bool, unreadable);
    const OfferedFileCount counted = countOfferedFiles(text, limit);
    QCOMPARE(counted.count, count);
    QCOMPARE(counted.overLimit, overLimit);
    QCOMPARE(counted.unreadable, unreadable);
  }

  void offersBeyondTheLimitAreRefusedAtOnce_data() {
    QTest::addColumn<qsizetype>("count");
    // The smallest offer that must be refused; the largest one that is accepted has a test of its
    // own below.
    QTest::newRow("one over the limit") << kMaxFilesPerRequest + 1;
    QTest::newRow("a hundred thousand") << qsizetype(100000);
  }
  void offersBeyondTheLimitAreRefusedAtOnce() {
    QFETCH(qsizetype, count);
    // A session under way, which the refused offer must leave alone.
    QCOMPARE(offer(r(), newId(), {item(QStringLiteral("a"), 1)}).size(), 1);
    const std::optional<ServerState> before = r().server.state();
    m_log.take();

    HttpRequestOptions options;
    // Built as text, so the time measured below is not spent on preparing the request.
    options.bytes = offerText(newId(), count);
    QElapsedTimer clock;
    clock.start();
    // The clock covers sending, refusing and reading the answer.
    const ClientResponse response = finish(postAsync(url(r(), ApiRoute::sendRequest), std::move(options)));
    QCOMPARE(response.status, 413);
    QCOMPARE(response.body, QByteArray("Payload Too Large"));
    // Generous: the fault this guards against took minutes.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    // The refused offer neither replaced the running session nor joined the queue.
    QCOMPARE(r().server.state(), before);
    QVERIFY(r().server.waitList().isEmpty());
    QVERIFY(m_log.take().contains("refused: more than " + QByteArray::number(kMaxFilesPerRequest) + " files"));
    QVERIFY(cancel(r()).status == 200);
  }

  void largestOfferIsAcceptedAndExpiresInFewSteps() {
    // A receiver of its own, because the session has to expire by itself here and the shared one
    // uses the default timeout.
    Receiver quick(kShortStaleTimeout);
    QVERIFY(quick.port > 0);
    QTemporaryDir downloads;
    quick.platform.downloads = downloads.path();
    // Counts signals, not items. That is the point of the test: the number must stay the same
    // however many files are offered.
    int progressChanges = 0;
    connect(&quick.progress, &ProgressNotifier::changed, this, [&] { ++progressChanges; });
    // Taken when the session is accepted: the client may take a while to
    // read the answer, and the session may expire meanwhile.
    std::optional<int> changesAtAcceptance;
    connect(&quick.server, &ServerNotifier::changed, this, [&] {
      // Only the first moment in the sending state is recorded; later changes of the same session
      // leave it alone.
      if (!changesAtAcceptance && quick.status() == SessionStatus::sending)
        changesAtAcceptance = progressChanges;
    });

    const QString requestId = newId();
    HttpRequestOptions options;
    options.bytes = offerText(requestId, kMaxFilesPerRequest);
    QElapsedTimer clock;
    clock.start();
    const ClientResponse response =
        finish(postAsync(target(ApiRoute::sendRequest, QString::fromLatin1(kLocal), quick.port), std::move(options)));
    QCOMPARE(response.status, 200);
    QVERIFY(response.json);
    QCOMPARE(qsizetype(response.json->size()), kMaxFilesPerRequest);
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(quick.session()->files.size(), kMaxFilesPerRequest);
    QCOMPARE(quick.progress.state().size(), kMaxFilesPerRequest);
    // Reset, then every item at once: not one change per item.
    QCOMPARE(changesAtAcceptance, std::optional<int>(2));

    // Nothing is uploaded: the session expires, every item failed, in one step.
    clock.restart();
    // The expiry counts from the last activity, so it comes about 600 ms after the acceptance, and
    // the check below allows 5 seconds on top.
    QVERIFY(waitFor([&] { return quick.status() == SessionStatus::finishedWithErrors; }));
    QVERIFY2(clock.elapsed() < 5000 + kShortStaleTimeout.count(), qPrintable(QString::number(clock.elapsed())));
    QVERIFY(std::all_of(quick.session()->files.cbegin(), quick.session()->files.cend(),
                        [](const auto &entry) { return entry.second.status == FileStatus::failed; }));
    // Two changes from the acceptance and one from the expiry, although every item's progress
    // jumps to its end.
    QCOMPARE(progressChanges, 3);
    QCOMPARE(quick.progress.getTotalProgress(), 1.0);
  }

  void silentSessionGivesWayOnlyToAWaitingSender_data() {
    QTest::addColumn<int>("silentMs");
    QTest::addColumn<bool>("uploadFirst");
    QTest::addColumn<int>("waitBeforeSecond"); // -1: no second sender
    QTest::addColumn<bool>("givesWay");
    // The grace time of 300 ms is long over when the second sender comes after 900 ms, so the
    // session gives way as soon as someone waits.
    QTest::newRow("a sender comes after the grace time") << 300 << false << 900 << true;
    // The second sender is there from the start, but the session keeps its full 1500 ms before it
    // gives way.
    QTest::newRow("a sender waits before the grace time ends") << 1500 << false << 0 << true;
    // One finished upload is enough to show that the sender is active, so a waiting sender no
    // longer shortens the session.
    QTest::newRow("the session has begun uploading") << 300 << true << 0 << false;
    QTest::newRow("nobody waits") << 300 << false << -1 << false;
  }
  void silentSessionGivesWayOnlyToAWaitingSender() {
    QFETCH(int, silentMs);
    QFETCH(bool, uploadFirst);
    QFETCH(int, waitBeforeSecond);
    QFETCH(bool, givesWay);
    // Only the limit for sessions without any upload is short. The general timeout keeps its
    // default, so it cannot be the one that ends the session here.
    Receiver quick(ServerOptions::kStaleSessionTimeout, std::chrono::milliseconds(silentMs));
    QVERIFY(quick.port > 0);
    QTemporaryDir downloads;
    quick.platform.downloads = downloads.path();

    const QString silentId = newId();
    const FileDto first = item(QStringLiteral("first.bin"), 1);
    const FileDto never = item(QStringLiteral("never.bin"), 1);
    const auto tokens = offer(quick, silentId, {first, never});
    QElapsedTimer sinceAcceptance;
    sinceAcceptance.start();
    if (uploadFirst)
      QCOMPARE(upload(quick, silentId, first.id, tokens.value(first.id), "1").status, 200);
    if (waitBeforeSecond > 0)
      QTest::qWait(waitBeforeSecond);

    std::shared_ptr<Call> second;
    const QString secondId = newId();
    if (waitBeforeSecond >= 0) {
      second = offerAsync(quick, secondId, {item(QStringLiteral("second.bin"), 1)});
      // When the grace time is already over, the second offer can be answered before the queue is
      // looked at, so a finished call counts as well.
      QVERIFY(waitFor([&] { return quick.server.waitList().size() == 1 || second->done; }));
      // Not before its time.
      if (waitBeforeSecond == 0 && sinceAcceptance.elapsed() < silentMs)
        QCOMPARE(quick.status(), SessionStatus::sending);
    }

    if (!givesWay) {
      // Three times the grace time, so a session that wrongly gave way would have done so by now.
      QTest::qWait(silentMs * 3);
      QCOMPARE(quick.session()->id, silentId);
      QCOMPARE(quick.status(), SessionStatus::sending);
      if (second)
        QVERIFY(!second->done);
      // The sender is still welcome.
      if (!uploadFirst)
        QCOMPARE(upload(quick, silentId, first.id, tokens.value(first.id), "1").status, 200);
      // The last outstanding item, whose upload finishes the session in the ordinary way.
      QCOMPARE(upload(quick, silentId, never.id, tokens.value(never.id), "2").status, 200);
      // Searched among the recorded states, since a waiting second sender may have taken over the
      // current session already.
      QVERIFY(std::any_of(quick.sessions.cbegin(), quick.sessions.cend(), [&](const ReceiveState &s) {
        return s.id == silentId && s.status == SessionStatus::finished;
      }));
      if (second)
        QCOMPARE(finish(second).status, 200);
      return;
    }

    // Both rows that give way have a second sender, so the call exists here.
    const ClientResponse released = finish(second);
    QCOMPARE(released.status, 200);
    QCOMPARE(quick.session()->id, secondId);
    const auto ended = std::find_if(quick.sessions.cbegin(), quick.sessions.cend(), [&](const ReceiveState &s) {
      return s.id == silentId && s.status == SessionStatus::finishedWithErrors;
    });
    QVERIFY(ended != quick.sessions.cend());
    // Nothing was uploaded, so both items end as failed, as in an expired session.
    QCOMPARE(findIn(ended->files, first.id)->status, FileStatus::failed);
    QCOMPARE(findIn(ended->files, never.id)->status, FileStatus::failed);
    QVERIFY(m_log.take().contains("no upload begun within " + QByteArray::number(silentMs) + " ms"));
    // Its sender comes too late.
    QCOMPARE(upload(quick, silentId, first.id, tokens.value(first.id), "1").status, 400);
    QVERIFY(entriesOf(downloads.path()).isEmpty());
  }

  void silentSessionStaysWhenTheWaitingSenderLeft() {
    // Long enough for the other sender to queue and leave again before the grace time is over.
    constexpr int kSilentMs = 2000;
    Receiver quick(ServerOptions::kStaleSessionTimeout, std::chrono::milliseconds(kSilentMs));
    QVERIFY(quick.port > 0);
    QTemporaryDir downloads;
    quick.platform.downloads = downloads.path();
    const QString silentId = newId();
    const FileDto offered = item(QStringLiteral("a.bin"), 1);
    const auto tokens = offer(quick, silentId, {offered});
    QElapsedTimer sinceAcceptance;
    sinceAcceptance.start();

    const auto leaving = connectFrom(quint16(quick.port), QString::fromLatin1(kOtherLocal));
    QVERIFY(leaving);
    leaving->send(rawPost(apiRoutePath(ApiRoute::sendRequest),
                          QByteArray::fromStdString(requestJson(newId(), {item(QStringLiteral("b"), 1)}).dump())));
    QVERIFY(waitFor([&] { return quick.server.waitList().size() == 1; }));
    HttpsServer *http = quick.server.state()->httpServer;
    // Taken while the leaving sender is still connected, so a smaller number later means that the
    // server has noticed it go.
    const int connections = http->connectionCount();
    leaving->socket().abort();
    QVERIFY(waitFor([&] { return http->connectionCount() < connections; }));
    // If the grace time had run out while that sender still seemed to wait, giving way would have
    // been right, so the run proves nothing and is skipped.
    if (sinceAcceptance.elapsed() >= kSilentMs)
      QSKIP("the server saw the sender leave only after the grace time");

    // Well past the grace time. A request whose sender has gone still stands in the queue, but it
    // must not push out the running session.
    QTest::qWait(kSilentMs + 500);
    QCOMPARE(quick.status(), SessionStatus::sending);
    QCOMPARE(upload(quick, silentId, offered.id, tokens.value(offered.id), "a").status, 200);
    QCOMPARE(quick.session()->id, silentId);
    QCOMPARE(quick.status(), SessionStatus::finished);
  }

  void oneWaitingRequestPerAddress() {
    // Uses the real limit per address instead of the high number the other receivers are given.
    Receiver one(ServerOptions::kStaleSessionTimeout, ServerOptions::kStaleSessionTimeout,
                 ServerOptions::kMaxWaitingPerAddress);
    QVERIFY(one.port > 0);
    QTemporaryDir downloads;
    one.platform.downloads = downloads.path();
    QCOMPARE(offer(one, newId(), {item(QStringLiteral("a"), 1)}).size(), 1);
    const auto post = [&](TlsTestClient &client, const QString &requestId) {
      client.send(rawPost(apiRoutePath(ApiRoute::sendRequest),
                          QByteArray::fromStdString(requestJson(requestId, {item(QStringLiteral("b"), 1)}).dump())));
    };
    const auto waiting = connectFrom(quint16(one.port), QString::fromLatin1(kOtherLocal));
    QVERIFY2(waiting, "cannot connect from 127.0.0.2");
    const QString waitingId = newId();
    post(*waiting, waitingId);
    QVERIFY(waitFor([&] { return one.server.waitList().size() == 1; }));
    m_log.take();

    // A second one from that address is refused at once and changes nothing.
    const auto pushy = connectFrom(quint16(one.port), QString::fromLatin1(kOtherLocal));
    QVERIFY(pushy);
    post(*pushy, newId());
    const auto refused = pushy->readResponse();
    QVERIFY(refused);
    QCOMPARE(refused->status, 429);
    QCOMPARE(one.server.waitList(), QStringList{waitingId});
    QVERIFY(m_log.take().contains("server: sendRequest from 127.0.0.2 refused: a request of it waits already"));

    // Another address may wait beside it.
    const QString otherId = newId();
    const auto other = offerAsync(one, otherId, {item(QStringLiteral("c"), 1)});
    QVERIFY(waitFor([&] { return one.server.waitList().size() == 2; }));

    // Once the waiting sender has gone, its address may queue again. The
    // server sees the connection close in its own time; until then the
    // address still has a request waiting.
    waiting->socket().abort();
    // Declared outside the loop because the client that finally got into the queue has to stay
    // connected until its turn comes.
    std::unique_ptr<TlsTestClient> again;
    const QString againId = newId();
    // Each round connects anew and sends the same offer. It ends when the queue has three entries,
    // or when an answer comes because the address still counts as waiting, and then the next round
    // tries again.
    for (int attempt = 0; attempt < 50 && one.server.waitList().size() < 3; ++attempt) {
      again = connectFrom(quint16(one.port), QString::fromLatin1(kOtherLocal));
      QVERIFY(again);
      post(*again, againId);
      // The result is ignored on purpose: the loop condition looks at the queue itself.
      waitFor([&] { return one.server.waitList().size() == 3 || !again->pending().isEmpty(); }, 2000);
    }
    // The request of the sender that left keeps its place until its turn comes, so it still stands
    // first.
    QCOMPARE(one.server.waitList(), (QStringList{waitingId, otherId, againId}));

    // They go in turn: the gone one is skipped.
    QCOMPARE(cancel(one).status, 200);
    QCOMPARE(finish(other).status, 200);
    // Ends the session of the other address. The last request then starts, as its sender is still
    // connected.
    QCOMPARE(cancel(one).status, 200);
    const auto answer = again->readResponse();
    QVERIFY(answer);
    QCOMPARE(answer->status, 200);
    QCOMPARE(one.session()->id, againId);
    again->send(rawPost(apiRoutePath(ApiRoute::cancel), QByteArray()));
    QVERIFY(again->readResponse());
    QCOMPARE(one.status(), SessionStatus::canceledBySender);
  }

  // --- sessions whose sender never comes back --------------------------------

  void staleSessionEndsWithErrors() {
    Receiver quick(kShortStaleTimeout);
    QVERIFY(quick.port > 0);
    QTemporaryDir downloads;
    quick.platform.downloads = downloads.path();

    const QString requestId = newId();
    const FileDto first = item(QStringLiteral("first.bin"), 1);
    const QByteArray slowContent = randomBytes(50000);
    // Of the three items, the first is saved quickly, this one is still uploading when the timeout
    // has passed, and the third never comes.
    const FileDto slow = item(QStringLiteral("slow.bin"), slowContent.size());
    const FileDto never = item(QStringLiteral("never.bin"), 1);
    const auto tokens = offer(quick, requestId, {first, slow, never});
    const QString nextId = newId();
    // Waits through all of this and shows when the session has really ended.
    const auto next = offerAsync(quick, nextId, {item(QStringLiteral("next.bin"), 1)});
    QVERIFY(waitFor([&] { return quick.server.waitList().size() == 1; }));

    QCOMPARE(upload(quick, requestId, first.id, tokens.value(first.id), "1").status, 200);
    QCOMPARE(quick.status(), SessionStatus::sending);

    // A running upload keeps the session, however long it takes.
    TlsTestClient client(quint16(quick.port));
    QVERIFY(client.connectEncrypted());
    // Sends 100 of 50000 bytes and then pauses, so the upload is running without any data
    // arriving.
    client.send(
        rawPost(sendQuery(requestId, slow.id, tokens.value(slow.id)), slowContent.left(100), slowContent.size()));
    QVERIFY(waitFor([&] { return quick.item(slow.id)->status == FileStatus::sending; }));
    // Twice the timeout of 600 ms without data. The session must still be there afterwards.
    QTest::qWait(int(kShortStaleTimeout.count()) * 2);
    QCOMPARE(quick.status(), SessionStatus::sending);
    QVERIFY(!next->done);
    client.send(slowContent.mid(100));
    const auto answer = client.readResponse();
    QVERIFY(answer);
    QCOMPARE(answer->status, 200);
    // Taken after the slow upload has been handed over, so the next entry can only come from the
    // expiry.
    const qsizetype handedBefore = quick.handed.size();

    // Nothing more arrives: the session ends and the next request starts.
    QVERIFY(waitFor([&] { return quick.handed.size() > handedBefore; }));
    // Read by its index, not as the last entry, because the released session expires too and adds
    // one of its own. The copy stays valid when the list grows.
    const ReceiveState ended = quick.handed.at(handedBefore);
    QCOMPARE(ended.id, requestId);
    QCOMPARE(ended.status, SessionStatus::finishedWithErrors);
    QVERIFY(ended.endTime);
    // The expiry touches only what is outstanding: both saved items stay finished and only the
    // third is marked as failed.
    QCOMPARE(findIn(ended.files, first.id)->status, FileStatus::finished);
    QCOMPARE(findIn(ended.files, slow.id)->status, FileStatus::finished);
    QCOMPARE(findIn(ended.files, never.id)->status, FileStatus::failed);
    QVERIFY(!findIn(ended.files, never.id)->path);
    QCOMPARE(readFile(downloads.path() + QStringLiteral("/slow.bin")), slowContent);

    const ClientResponse released = finish(next);
    QCOMPARE(released.status, 200);
    QCOMPARE(quick.session()->id, nextId);
    // And that one ends the same way, having received nothing.
    QVERIFY(waitFor([&] { return quick.status() == SessionStatus::finishedWithErrors; }));
    QCOMPARE(quick.handed.last().id, nextId);
    QVERIFY(quick.server.waitList().isEmpty());
  }
};

// Supplies main() with a core application and no window system; sockets and coroutines need its
// event loop. The moc file included after it is needed because a class with Q_OBJECT is defined in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestReceiveSession)
#include "tst_receive_session.moc"
