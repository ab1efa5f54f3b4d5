/*
 * Runs a receiving server on this machine and sends it offers over HTTP, to check how each receive
 * policy decides about them and what the sender gets back. A test sets the policy on a Receiver,
 * starts an offer with offerAsync(), answers the pending offer by its serial if the user is asked,
 * and reads the result with outcome(). A second server plays the sender, where the receiver can
 * check that an offer comes from the device it names. Offers run as coroutines in the background,
 * so a test can keep several open and has to wait for their effects.
 */
#include "config/api_route.h"
#include "config/app_global.h"
#include "model/info_dto.h"
#include "net/client_error.h"
#include "net/http_client.h"
#include "provider/device_identity.h"
#include "provider/device_info_notifier.h"
#include "provider/progress_notifier.h"
#include "provider/server_notifier.h"
#include "provider/server_ui.h"
#include "provider/settings_notifier.h"
#include "provider/ssdp_notifier.h"
#include "provider/trust_device_notifier.h"
#include "store/record_store.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"
#include "support/fake_receiver.h"
#include "support/log_capture.h"
#include "support/tls_test_client.h"

#include <QDir>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <chrono>
#include <memory>

using namespace std::chrono_literals;

namespace {

// The sender's server, the offers and the stored known device all use this token. They must agree,
// or a claim could not be matched to its device.
constexpr auto kSenderToken = "sender-token";
constexpr int kWaitMs = 10000;

bool waitFor(const std::function<bool()> &done, int timeoutMs = kWaitMs) {
  return TlsTestClient::waitFor(done, timeoutMs);
}

// `shown` tells whether an offer brought the window up, which a refused one must not do.
class FakeUi final : public ServerUi {
public:
  int shown = 0;
  void showMainWindow() override { ++shown; }
  void openHistory(std::function<void()>) override {}
};

// Lets the system pick a free port and returns its number. The local server closes on return, so a
// claim checked there finds nobody listening.
int closedPort() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost);
  return server.serverPort();
}

// The sender's own server, where the receiver checks its claim.
struct SenderServer {
  // Must stay above `server`, which is given its address: this way the key is built first and
  // destroyed last.
  SecurityContextResult key = generateSecurityContext();
  FakeReceiver server{QStringLiteral("127.0.0.1"), 0, &key};

  SenderServer() {
    server->info.token = QString::fromLatin1(kSenderToken);
    server->info.name = QStringLiteral("phone");
  }
  // What a known device entry has to hold for this sender to be recognised; any other value stands
  // for a different key.
  QByteArray fingerprint() const { return certificateFingerprint(key.certificatePem); }
};

// One receiving instance whose sender claims are checked at `claimPorts`.
struct Receiver {
  // The order of the members matters. They are built from top to bottom, many from references to
  // those above, and destroyed in reverse. `declines` must come after `server`, whose signal it
  // records.
  QTemporaryDir dir;
  FakePlatform platform{dir.path()};
  AppGlobal global{platform};
  DeviceInfoNotifier deviceInfo{global};
  HttpClient probe{ClientConfig::probe()};
  DeviceIdentity identity{DeviceIdentityOptions{.configDir = platform.configDir(), .reloadDelay = 10ms}};
  SSDPNotifier ssdp{deviceInfo, probe, SSDPNotifierOptions{.identity = &identity}};
  SettingsNotifier settings;
  ProgressNotifier progress;
  RecordStore store{dir.path() + QStringLiteral("/Documents")};
  TrustDeviceNotifier trust{store};
  FakeUi ui;
  // Filled by the history hook, so an empty list after a refusal shows that nothing was handed on
  // to the history.
  QList<ReceiveState> handed;
  ServerNotifier server;
  QSignalSpy declines{&server, &ServerNotifier::offerDeclined};
  int port = 0;

  Receiver(QList<int> claimPorts, std::chrono::milliseconds askTimeout = ServerOptions::kAskTimeout)
      : server(deviceInfo, ssdp,
               ServerReceiveDependencies{.platform = platform,
                                         .settings = settings,
                                         .progress = progress,
                                         .trust = trust,
                                         .history = [this](const ReceiveState &state) { handed.append(state); },
                                         .ui = &ui,
                                         .identity = &identity},
               ServerOptions{.maxWaitingPerAddress = 10,
                             .askTimeout = askTimeout,
                             .askedSenderCheckInterval = 50ms,
                             .claimPorts = claimPorts}) {
    QDir().mkpath(dir.path() + QStringLiteral("/Documents"));
    QDir().mkpath(dir.path() + QStringLiteral("/Downloads"));
    platform.downloads = dir.path() + QStringLiteral("/Downloads");
    store.registerDefaultCodecs();
    platform.addInterface(QStringLiteral("eth0"), {QStringLiteral("192.0.2.10")});
    runTask(global.init());
    // If the start fails, `port` stays 0 and the test fails at its first check of an offer.
    const auto state = runTask(server.startServer());
    if (state)
      port = state->port;
  }

  // Null when the server is not running or has no session. The pointer leads into the server's
  // state, so ask again after waiting instead of keeping it.
  const ReceiveState *session() const {
    return server.state() && server.state()->receiveState ? &*server.state()->receiveState : nullptr;
  }
  // The second argument of the signal is the reason; the result is empty if nothing was declined.
  QString lastDeclineReason() const { return declines.isEmpty() ? QString() : declines.last().at(1).toString(); }
};

// Shared by the test and the running coroutine. The client lives in here so that it lasts as long
// as its request. `response` and `error` may be read only once `done` is true.
struct Call {
  HttpClient client{ClientConfig::transfer()};
  bool done = false;
  ClientResponse response;
  QString error;
};

// Takes its arguments by value because it goes on after offerAsync() has returned; references to
// that function's locals would dangle.
QCoro::Task<> runCall(std::shared_ptr<Call> call, QString url, HttpRequestOptions options) {
  try {
    call->response = co_await call->client.post(url, std::move(options));
  } catch (const ClientError &error) {
    // An error that carries an HTTP response is still an answer, so it is stored as one and
    // outcome() can report "status 400". Only a failure without a response fills `error`.
    if (error.response())
      call->response = *error.response();
    else
      call->error = error.toString();
  }
  // Set last and on both paths, so a waiting test sees a complete result and does not wait in vain
  // after an error.
  call->done = true;
}

// Each file gets a new id because the offer keys its files by id; two files with the same id would
// become one.
FileDto item(const QString &name, qint64 size, FileType type = FileType::other,
             std::optional<QString> preview = std::nullopt) {
  return FileDto{QUuid::createUuid().toString(QUuid::WithoutBraces), name, size, type, std::move(preview)};
}

// Returns while the request is still open. The dropped task keeps running, since QCoro starts a
// task at once and its frame holds all it needs. Pass `cancel` to close the connection later, as a
// sender who gives up would.
std::shared_ptr<Call> offerAsync(const Receiver &receiver, const QList<FileDto> &files,
                                 std::shared_ptr<CancelToken> cancel = nullptr) {
  ordered_json items = ordered_json::object();
  for (const FileDto &file : files)
    items[toStd(file.id)] = file.toJson();
  HttpRequestOptions options;
  options.json = ordered_json{
      {"info", InfoDto{QStringLiteral("phone"), QString::fromLatin1(kSenderToken), DeviceType::android}.toJson()},
      {"files", std::move(items)},
      {"requestId", toStd(QUuid::createUuid().toString(QUuid::WithoutBraces))}};
  options.cancelToken = std::move(cancel);
  auto call = std::make_shared<Call>();
  runCall(call, target(ApiRoute::sendRequest, QStringLiteral("127.0.0.1"), receiver.port), std::move(options));
  return call;
}

// "declined", "accepted" (upload tokens) or what else came back.
QString outcome(const std::shared_ptr<Call> &call) {
  if (!waitFor([&] { return call->done; }))
    return QStringLiteral("no answer");
  if (!call->error.isEmpty())
    return call->error;
  const ClientResponse &response = call->response;
  if (response.status != 200 || !response.json || !response.json->is_object())
    return QStringLiteral("status %1").arg(response.status);
  // Has to come before the last line: a body with a status is an object that is not empty, so it
  // would pass for "accepted" there.
  if (response.json->contains("status"))
    return fromStd(response.json->at("status").get<std::string>());
  return response.json->empty() ? QStringLiteral("empty") : QStringLiteral("accepted");
}

QList<FileDto> oneFile() { return {item(QStringLiteral("a.txt"), 3)}; }

} // namespace

// Each test builds its own Receiver in a temporary folder, so a device remembered in one test is
// unknown in the next.
class TestReceivePolicy : public QObject {
  Q_OBJECT
  LogCapture m_log;

private Q_SLOTS:
  void noOneIsDeclinedAtOnce() {
    SenderServer sender;
    Receiver r({int(sender.server.port())});
    r.settings.setReceivePolicy(ReceivePolicy::everyone);
    // The file itself is never uploaded, so this session stays in `sending` while the second offer
    // arrives.
    const auto first = offerAsync(r, oneFile());
    QCOMPARE(outcome(first), QStringLiteral("accepted"));
    QVERIFY(r.session() && r.session()->status == SessionStatus::sending);

    // Declined without a place in the queue, although a session transfers.
    r.settings.setReceivePolicy(ReceivePolicy::none);
    QCOMPARE(outcome(offerAsync(r, oneFile())), QStringLiteral("declined"));
    QVERIFY(r.server.waitList().isEmpty());
    QCOMPARE(r.lastDeclineReason(), QStringLiteral("receiving is off"));
    // The one time comes from the accepted offer; the refusal adds none.
    QCOMPARE(r.ui.shown, 1);
    QCOMPARE(sender.server->infoCalls, 0); // nothing to check for a refusal
    QVERIFY(m_log.take().contains("declined: receiving is off"));
  }

  // A matching token is not enough. The device must also answer at its own server with the stored
  // key, so another key and no answer are refused for the same reason.
  void knownDevicesOnly_data() {
    QTest::addColumn<int>("stored"); // 0: none, 1: the sender's key, 2: another key
    QTest::addColumn<bool>("senderServerRuns");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("reason");
    QTest::newRow("unknown device") << 0 << true << "declined"
                                    << "not a known device";
    QTest::newRow("known device") << 1 << true << "accepted"
                                  << "";
    QTest::newRow("known token, another key") << 2 << true << "declined"
                                              << "it could not prove it is the known device";
    QTest::newRow("known token, no server answers") << 1 << false << "declined"
                                                    << "it could not prove it is the known device";
  }

  void knownDevicesOnly() {
    QFETCH(int, stored);
    QFETCH(bool, senderServerRuns);
    QFETCH(QString, expected);
    QFETCH(QString, reason);
    SenderServer sender;
    Receiver r({senderServerRuns ? int(sender.server.port()) : closedPort()});
    if (stored > 0) {
      // 32 equal bytes stand for a key that is not the sender's, stored under the sender's token.
      const QByteArray fingerprint = stored == 1 ? sender.fingerprint() : QByteArray(32, 'x');
      runTask(r.identity.addKnownDevice(
          KnownDevice{QString::fromLatin1(kSenderToken), fingerprint, "phone", QDateTime::currentDateTimeUtc()}));
    }
    r.settings.setReceivePolicy(ReceivePolicy::known);
    QCOMPARE(outcome(offerAsync(r, oneFile())), expected);
    QCOMPARE(r.lastDeclineReason(), reason);
    // This policy decides by itself: an unknown device is refused without asking the user.
    QVERIFY(!r.server.pendingOffer());
    if (expected == "declined") {
      QVERIFY(!r.session());
      QVERIFY(r.handed.isEmpty());
      QCOMPARE(r.ui.shown, 0);
    }
  }

  void askFollowsTheAnswer_data() {
    QTest::addColumn<int>("answer"); // an OfferAnswer, or -1: none in time
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("remembered");
    QTest::newRow("decline") << int(OfferAnswer::decline) << "declined" << false;
    QTest::newRow("accept") << int(OfferAnswer::accept) << "accepted" << false;
    QTest::newRow("always") << int(OfferAnswer::acceptAlways) << "accepted" << true;
    QTest::newRow("no answer") << -1 << "declined" << false;
  }

  void askFollowsTheAnswer() {
    QFETCH(int, answer);
    QFETCH(QString, expected);
    QFETCH(bool, remembered);
    SenderServer sender;
    // Only the row without an answer shortens the time limit; the others keep the normal one, so
    // it cannot run out before the test answers.
    Receiver r({int(sender.server.port())}, answer < 0 ? 200ms : ServerOptions::kAskTimeout);
    r.settings.setReceivePolicy(ReceivePolicy::ask);
    QSignalSpy offers(&r.server, &ServerNotifier::offerChanged);
    QList<FileDto> files;
    for (int i = 0; i < 7; ++i)
      files.append(item(QStringLiteral("photo-%1.jpg").arg(i), 1000 + i, FileType::image));
    // A text with a preview is not listed as a file. It is shown as the offer's text and counts
    // neither in the number of files nor in the total.
    files.append(item(QStringLiteral("note"), 5, FileType::textPreview, QStringLiteral("hello")));
    const auto call = offerAsync(r, files);

    QVERIFY(waitFor([&] { return r.server.pendingOffer().has_value(); }));
    // A copy, because the pending offer is gone once answered and its details are still needed
    // here.
    const IncomingOffer offer = *r.server.pendingOffer();
    QCOMPARE(offer.sender.name, QStringLiteral("phone"));
    QCOMPARE(offer.sender.ip, QStringList{QStringLiteral("127.0.0.1")});
    QVERIFY(offer.verified);
    QVERIFY(offer.canRemember);
    QCOMPARE(offer.fileCount, 7);
    // Seven files are offered but the list is cut at kListedFiles, while fileCount keeps the full
    // number.
    QCOMPARE(offer.files.size(), IncomingOffer::kListedFiles);
    QCOMPARE(offer.files.first(), (IncomingOffer::File{QStringLiteral("photo-0.jpg"), 1000}));
    // The sizes run from 1000 to 1006: seven times 1000, plus 0 to 6, which add up to 21, gives
    // 7021. The 5 bytes of the note are left out.
    QCOMPARE(offer.totalBytes, qint64(7 * 1000 + 21));
    QCOMPARE(offer.text, std::optional<QString>(QStringLiteral("hello")));
    QCOMPARE(r.ui.shown, 1);
    // The sender's request stays open while the user is being asked.
    QVERIFY(!call->done);

    // -1 is no OfferAnswer, so that row must not reach the cast; it leaves the offer to run into
    // its time limit.
    if (answer >= 0)
      r.server.answerOffer(offer.serial, OfferAnswer(answer));
    QCOMPARE(outcome(call), expected);
    QVERIFY(!r.server.pendingOffer());
    QCOMPARE(offers.count(), 2); // asked, then no more
    if (answer < 0)
      QVERIFY(r.lastDeclineReason().startsWith(QStringLiteral("no answer within")));
    if (expected == "declined") {
      QVERIFY(!r.session());
      QVERIFY(r.handed.isEmpty());
    }
    // Remembered once the list is written.
    if (!remembered) {
      QVERIFY(r.identity.knownDevices().isEmpty());
      return;
    }
    // The sender is accepted before the list is written, so the entry may appear a little later
    // than the answer.
    QVERIFY(waitFor([&] { return r.identity.knownDevice(QString::fromLatin1(kSenderToken)).has_value(); }));
    QCOMPARE(r.identity.knownDevice(QString::fromLatin1(kSenderToken))->fingerprint, sender.fingerprint());
    // A known device is not asked again.
    r.server.closeSession();
    // The policy is still `ask`, so it is the stored key that lets this offer in. The earlier
    // session was closed first so that the new offer does not have to queue behind it.
    QCOMPARE(outcome(offerAsync(r, oneFile())), QStringLiteral("accepted"));
    QCOMPARE(offers.count(), 2);
  }

  // When the claim cannot be checked, the user is still asked, but the offer is marked as not
  // verified. Answering "always" then accepts this one offer and stores no device, because there
  // is no proven key to remember.
  void unverifiedOfferCannotBeRemembered() {
    Receiver r({closedPort()});
    r.settings.setReceivePolicy(ReceivePolicy::ask);
    const auto call = offerAsync(r, {item(QStringLiteral("a.txt"), 3)});
    QVERIFY(waitFor([&] { return r.server.pendingOffer().has_value(); }));
    QVERIFY(!r.server.pendingOffer()->verified);
    QVERIFY(!r.server.pendingOffer()->canRemember);
    QVERIFY(!r.server.pendingOffer()->text);
    r.server.answerOffer(r.server.pendingOffer()->serial, OfferAnswer::acceptAlways);
    QCOMPARE(outcome(call), QStringLiteral("accepted"));
    QVERIFY(r.identity.knownDevices().isEmpty());
  }

  void offersAreAskedOneAtATime() {
    SenderServer sender;
    Receiver r({int(sender.server.port())});
    r.settings.setReceivePolicy(ReceivePolicy::ask);
    const auto first = offerAsync(r, oneFile());
    QVERIFY(waitFor([&] { return r.server.pendingOffer().has_value(); }));
    const quint64 firstSerial = r.server.pendingOffer()->serial;
    const auto second = offerAsync(r, oneFile());
    // The second offer waits in the queue and does not replace the question on screen.
    QVERIFY(waitFor([&] { return r.server.waitList().size() == 1; }));
    QCOMPARE(r.server.pendingOffer()->serial, firstSerial);

    r.server.answerOffer(firstSerial, OfferAnswer::decline);
    QCOMPARE(outcome(first), QStringLiteral("declined"));
    // Waits for a different serial, not just for a pending offer, as there may be none for a
    // moment between the two.
    QVERIFY(waitFor([&] { return r.server.pendingOffer() && r.server.pendingOffer()->serial != firstSerial; }));
    // A late answer to the first offer does not answer the second.
    r.server.answerOffer(firstSerial, OfferAnswer::accept);
    QVERIFY(!second->done);
    r.server.answerOffer(r.server.pendingOffer()->serial, OfferAnswer::accept);
    QCOMPARE(outcome(second), QStringLiteral("accepted"));
  }

  void senderWhoGivesUpIsNoLongerAsked() {
    SenderServer sender;
    Receiver r({int(sender.server.port())});
    r.settings.setReceivePolicy(ReceivePolicy::ask);
    auto giveUp = std::make_shared<CancelToken>();
    const auto first = offerAsync(r, oneFile(), giveUp);
    QVERIFY(waitFor([&] { return r.server.pendingOffer().has_value(); }));
    const quint64 serial = r.server.pendingOffer()->serial;
    const auto second = offerAsync(r, oneFile());
    QVERIFY(waitFor([&] { return r.server.waitList().size() == 1; }));
    // The first sender closes its connection without a cancel.
    giveUp->cancel();
    // No cancel request arrives, so it is the regular check that notices the closed connection,
    // drops the question and moves on to the waiting offer.
    QVERIFY(waitFor([&] { return r.server.pendingOffer() && r.server.pendingOffer()->serial != serial; }));
    QVERIFY(m_log.take().contains("the sender of the offer being asked about has gone"));
    r.server.answerOffer(r.server.pendingOffer()->serial, OfferAnswer::accept);
    QCOMPARE(outcome(second), QStringLiteral("accepted"));
  }

  void cancelledOfferIsNoLongerAsked() {
    SenderServer sender;
    Receiver r({int(sender.server.port())});
    r.settings.setReceivePolicy(ReceivePolicy::ask);
    const auto call = offerAsync(r, oneFile());
    QVERIFY(waitFor([&] { return r.server.pendingOffer().has_value(); }));
    HttpClient client(ClientConfig::probe());
    // The cancel travels over a connection of its own while the request with the offer is still
    // open.
    runTask(client.post(target(ApiRoute::cancel, QStringLiteral("127.0.0.1"), r.port)));
    QVERIFY(!r.server.pendingOffer());
    // The open request is ended with an error status and not with "declined", since the user never
    // refused it.
    QCOMPARE(outcome(call), QStringLiteral("status 400"));
    QCOMPARE(r.session()->status, SessionStatus::canceledBySender);
  }
};

// Nothing here needs a window, as FakeUi stands in for it, so a QCoreApplication and its event
// loop are enough.
QTEST_GUILESS_MAIN(TestReceivePolicy)
#include "tst_receive_policy.moc"
