/*
 * Checks the list of known peers: how announcements, posts and probe answers merge into it, when
 * entries leave, and which host may hold a token. Peers are plain Device values passed straight to
 * SSDPNotifier, while the address checks it starts reach real HTTPS servers on loopback addresses.
 * Time comes from m_now, so expiry needs no waiting; only the network checks run on the event loop
 * and are awaited with QTRY macros. A recurring distinction is that realIp may be taken from a
 * lone address on trust, while isConfirmed() needs proof.
 */
#include "config/app_global.h"
#include "net/http_client.h"
#include "net/http_router.h"
#include "net/https_server.h"
#include "net/security_context.h"
#include "provider/device_info_notifier.h"
#include "provider/ssdp_notifier.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"

#include <QCoroTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Leaves realIp, aliveDuration and cacheControl unset, as the tests expect the registry to fill
// them in. The name is derived from the token, so entries can be told apart in a failure message.
Device peer(const QString &token, const QStringList &ips, int port = 12100) {
  Device d;
  d.ip = ips;
  d.port = port;
  d.name = QStringLiteral("peer ") + token;
  d.deviceType = DeviceType::android;
  d.token = token;
  return d;
}

// An instance's info route at one loopback address: answers with `status`
// and `body`, and counts the calls it gets.
struct InfoServer {
  // Owning the server here ties the listening socket to the fixture: it closes when the test's
  // local variable goes out of scope.
  std::unique_ptr<HttpsServer> server;
  int calls = 0;

  // The route handler captures `this` to count calls, so the object must stay where it was built
  // for as long as its server runs.
  InfoServer(const QString &address, quint16 port, int status, QByteArray body) {
    HttpRouter router;
    router.add("GET", QStringLiteral("/api/zephyn/v1/info"),
               [this, status, body](const HttpRequest &, BodyStream &) -> QCoro::Task<HttpResponse> {
                 ++calls;
                 HttpResponse response = HttpResponse::text(status, body);
                 // Replaces the headers set by text(), so that the body is announced as JSON.
                 response.headers = {{"Content-Type", "application/json"}};
                 co_return response;
               });
    server = std::make_unique<HttpsServer>(std::move(router));
    server->listen(QHostAddress(address), port, identity());
  }

  // The certificate is generated on first use and then shared by all servers of this program,
  // since making a key is slow. A test therefore cannot tell two of these servers apart by
  // fingerprint.
  static const SecurityContextResult &identity() {
    static const SecurityContextResult made = generateSecurityContext();
    return made;
  }
};

// An info route on every loopback address that takes `holdMs` to answer
// `status` with `token`, and counts how many requests it holds at once.
struct SlowInfoServer {
  std::unique_ptr<HttpsServer> server;
  int calls = 0;
  int inFlight = 0;
  int mostAtOnce = 0;
  QStringList tokensAsked;

  SlowInfoServer(quint16 port, int holdMs, int status = 404) {
    HttpRouter router;
    router.add("GET", QStringLiteral("/api/zephyn/v1/info"),
               [this, holdMs, status](const HttpRequest &, BodyStream &) -> QCoro::Task<HttpResponse> {
                 ++calls;
                 // Counts the request in before comparing, so the peak includes the request that
                 // has just arrived.
                 mostAtOnce = qMax(mostAtOnce, ++inFlight);
                 // Suspends this handler without blocking the event loop, so other requests can
                 // arrive meanwhile and overlap. That is what makes mostAtOnce meaningful.
                 co_await QCoro::sleepFor(std::chrono::milliseconds(holdMs));
                 --inFlight;
                 co_return HttpResponse::text(status, "Not Found");
               });
    server = std::make_unique<HttpsServer>(std::move(router));
    // Binding to all IPv4 addresses lets one server stand in for many peers at 127.0.0.x, which
    // all share the port.
    server->listen(QHostAddress(QHostAddress::AnyIPv4), port, InfoServer::identity());
  }
};

QString loopback(int last) { return QStringLiteral("127.0.0.") + QString::number(last); }

// A port free on every loopback address the test uses.
quint16 freePort() {
  QTcpServer probe;
  // Port 0 lets the system choose. The probe socket closes when the function returns, which
  // releases the port for the servers that the test starts next.
  probe.listen(QHostAddress(QHostAddress::AnyIPv4), 0);
  return probe.serverPort();
}

// Works on its own copy, so the caller's device stays without a confirmed address.
Device withRealIp(Device d, const QString &address) {
  d.realIp = address;
  return d;
}

QStringList tokensOf(const QList<Device> &devices) {
  QStringList tokens;
  for (const Device &d : devices)
    tokens.append(d.token);
  return tokens;
}

} // namespace

// Each test gets a new registry from init(). The members are declared in the order in which they
// depend on each other, so destruction runs backwards from the registry to the platform.
class TestSSDPNotifier : public QObject {
  Q_OBJECT
  LogCapture m_log;
  QTemporaryDir m_dir;
  std::unique_ptr<FakePlatform> m_platform;
  std::unique_ptr<AppGlobal> m_global;
  std::unique_ptr<DeviceInfoNotifier> m_deviceInfo;
  std::unique_ptr<HttpClient> m_probe;
  std::unique_ptr<SSDPNotifier> m_ssdp;
  // The registry's clock, in milliseconds. Tests move it forward by hand, and it is not set back
  // between tests, so they compare with m_now and not with a fixed time.
  qint64 m_now = 1'700'000'000'000;

private Q_SLOTS:
  void init() {
    m_platform = std::make_unique<FakePlatform>(m_dir.path());
    m_global = std::make_unique<AppGlobal>(*m_platform);
    runTask(m_global->init());
    m_deviceInfo = std::make_unique<DeviceInfoNotifier>(*m_global);
    runTask(m_deviceInfo->initDevice());
    // The local device sits on the loopback block, where the test's peers answer.
    m_deviceInfo->updateDeviceWithNetwork({QStringLiteral("127.0.0.1")});
    m_probe = std::make_unique<HttpClient>(ClientConfig::probe());
    // The lambda reads m_now at every call, so a change to the member takes effect in the registry
    // at once.
    m_ssdp =
        std::make_unique<SSDPNotifier>(*m_deviceInfo, *m_probe, SSDPNotifierOptions{.now = [this] { return m_now; }});
    // Setting up the device may log; dropping it here leaves each test with its own lines alone.
    m_log.take();
  }
  void cleanup() {
    // The registry was given a reference to the probe client, so it has to go first.
    m_ssdp.reset();
    m_probe.reset();
  }

  // A registry with small bounds, for the tests of the bounds.
  void rebuild(int maxPeers, int maxConcurrentChecks = SSDPNotifier::kMaxConcurrentChecks) {
    // Removes the registry made by init() before a second one is built on the same device info and
    // client.
    m_ssdp.reset();
    m_ssdp = std::make_unique<SSDPNotifier>(*m_deviceInfo, *m_probe,
                                            SSDPNotifierOptions{.now = [this] { return m_now; },
                                                                .maxPeers = maxPeers,
                                                                .maxConcurrentChecks = maxConcurrentChecks});
  }

  // Returns null for an unknown token. The pointer leads into the peer list, so use it before the
  // next update.
  const Device *listed(const QString &token) const {
    for (const Device &d : m_ssdp->state()) {
      if (d.token == token)
        return &d;
    }
    return nullptr;
  }

  void localDeviceNeverListed() {
    // The local device is recognised by its token; the name and port given here are not its own.
    Device self = peer(m_deviceInfo->state().token, {QStringLiteral("127.0.0.1")});
    m_ssdp->updateDevice(self);
    QVERIFY(m_ssdp->state().isEmpty());
    QVERIFY(m_log.take().contains("ssdp _updateDevice local device, not update"));
  }

  void mergesByTokenKeepingPositionAndRealIp() {
    QSignalSpy changed(m_ssdp.get(), &SSDPNotifier::changed);
    m_ssdp->updateDevice(peer(QStringLiteral("a"), {QStringLiteral("10.9.0.1")}));
    m_ssdp->updateDevice(peer(QStringLiteral("b"), {QStringLiteral("10.9.0.2")}));
    QCOMPARE(m_ssdp->state().size(), 2);
    // One address is confirmed without any request.
    QCOMPARE(m_ssdp->state()[0].realIp, std::optional<QString>(QStringLiteral("10.9.0.1")));
    QCOMPARE(m_ssdp->state()[0].aliveDuration, std::optional<qint64>(m_now));
    QCOMPARE(m_ssdp->state()[0].cacheControl, std::optional<qint64>(15));

    // Heard again with other addresses (none of them local): same place,
    // same confirmed address, new sign of life.
    m_now += 3000;
    m_ssdp->updateDevice(peer(QStringLiteral("a"), {QStringLiteral("10.8.0.1"), QStringLiteral("10.8.0.2")}));
    QCOMPARE(m_ssdp->state().size(), 2);
    QCOMPARE(m_ssdp->state()[0].token, QStringLiteral("a"));
    QCOMPARE(m_ssdp->state()[0].ip, (QStringList{QStringLiteral("10.8.0.1"), QStringLiteral("10.8.0.2")}));
    QCOMPARE(m_ssdp->state()[0].realIp, std::optional<QString>(QStringLiteral("10.9.0.1")));
    QCOMPARE(m_ssdp->state()[0].aliveDuration, std::optional<qint64>(m_now));
    QCOMPARE(m_ssdp->state()[1].token, QStringLiteral("b"));
    // At least one signal for each of the three updates. The exact count is left open, since one
    // update may report more than one change.
    QVERIFY(changed.count() >= 3);
  }

  void withRequestKeepsCallerAddress() {
    // With two addresses the registry could not choose by itself. The posted realIp is the second
    // one, which shows that it is kept and not replaced by the first of the list.
    Device posted = peer(QStringLiteral("c"), {QStringLiteral("10.9.0.3"), QStringLiteral("10.9.0.4")});
    posted.realIp = QStringLiteral("10.9.0.4");
    m_ssdp->updateDeviceWithRequest(posted);
    QCOMPARE(m_ssdp->state().size(), 1);
    QCOMPARE(m_ssdp->state()[0].realIp, std::optional<QString>(QStringLiteral("10.9.0.4")));
    QCOMPARE(m_ssdp->state()[0].cacheControl, std::optional<qint64>(15));
  }

  void realIpAndOffline() {
    m_ssdp->updateDevice(peer(QStringLiteral("a"), {QStringLiteral("10.9.0.1")}));
    m_ssdp->updateDevice(peer(QStringLiteral("b"), {QStringLiteral("10.9.0.2")}));
    m_ssdp->updateDevice(peer(QStringLiteral("c"), {QStringLiteral("10.9.0.1")}));
    m_ssdp->updateDeviceRealIp(m_ssdp->state()[1], QStringLiteral("10.9.0.22"));
    QCOMPARE(m_ssdp->state()[1].realIp, std::optional<QString>(QStringLiteral("10.9.0.22")));
    QVERIFY(m_log.take().contains("ssdp state updateDeviceRealIp realIp:10.9.0.22 target:Device(ip: [10.9.0.2]"));
    // An unknown peer is not added.
    m_ssdp->updateDeviceRealIp(peer(QStringLiteral("zz"), {}), QStringLiteral("10.9.0.9"));
    QCOMPARE(m_ssdp->state().size(), 3);

    m_ssdp->offlineWithRealIp(QStringLiteral("10.9.0.1"));
    QCOMPARE(m_ssdp->state().size(), 1);
    QCOMPARE(m_ssdp->state()[0].token, QStringLiteral("b"));
  }

  // Silence is counted in whole seconds against a cache control of 15: 15999 ms is still 15 and
  // kept, 16000 ms is 16 and dropped.
  void expiry_data() {
    QTest::addColumn<qint64>("silentMs");
    QTest::addColumn<bool>("kept");
    QTest::newRow("15 s") << qint64(15000) << true;
    QTest::newRow("15.999 s") << qint64(15999) << true;
    QTest::newRow("16 s") << qint64(16000) << false;
    QTest::newRow("a minute") << qint64(60000) << false;
  }
  void expiry() {
    QFETCH(qint64, silentMs);
    QFETCH(bool, kept);
    m_ssdp->updateDevice(peer(QStringLiteral("a"), {QStringLiteral("10.9.0.1")}));
    m_now += silentMs;
    m_ssdp->checkAlive();
    QCOMPARE(m_ssdp->state().size(), kept ? 1 : 0);
  }

  void expiryWithoutCacheControl() {
    Device d = peer(QStringLiteral("x"), {});
    d.aliveDuration = 1000;
    // Without a cache control the limit acts as 0 whole seconds: 999 ms of silence counts as 0 and
    // passes, 1000 ms counts as 1 and expires.
    QVERIFY(!SSDPNotifier::isExpired(d, 1999));
    QVERIFY(SSDPNotifier::isExpired(d, 2000));
    // With no sign of life recorded either, the device is expired already at time 1000.
    QVERIFY(SSDPNotifier::isExpired(peer(QStringLiteral("y"), {}), 1000));
  }

  void addressCheckOutsideLocalBlocksProbesNothing() {
    m_ssdp->updateDevice(peer(QStringLiteral("far"), {QStringLiteral("10.7.0.1"), QStringLiteral("10.7.0.2")}));
    QVERIFY(m_log.take().contains("ssdp state checkDeviceRealIp: request []"));
    QCOMPARE(m_ssdp->state().size(), 1);
    QVERIFY(!m_ssdp->state()[0].realIp);
  }

  void addressCheckFindsTheAnsweringAddress() {
    const quint16 port = freePort();
    // 127.0.0.2 has nothing listening, 127.0.0.3 says it is ourselves (400),
    // 127.0.0.4 answers.
    InfoServer self(QStringLiteral("127.0.0.3"), port, 400, "Bad Request");
    InfoServer answering(QStringLiteral("127.0.0.4"), port, 200, R"({"name":"p","token":"t","deviceType":"android"})");
    InfoServer later(QStringLiteral("127.0.0.5"), port, 200, R"({"name":"p","token":"t","deviceType":"android"})");
    const Device d = peer(QStringLiteral("t"),
                          {QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.3"), QStringLiteral("127.0.0.4"),
                           QStringLiteral("127.0.0.5")},
                          port);
    // Runs a complete check on a peer that is not listed. The answer arrives but has no entry to
    // go into, and a check must not create one.
    runTask(m_ssdp->_checkDeviceRealIp(d)); // not listed: nothing changes
    QVERIFY(m_ssdp->state().isEmpty());

    m_ssdp->updateDevice(d);
    // updateDevice() returns before its check has finished, so the result is polled while the
    // event loop runs.
    QTRY_COMPARE_WITH_TIMEOUT(m_ssdp->state()[0].realIp, std::optional<QString>(QStringLiteral("127.0.0.4")), 10000);
    QCOMPARE(later.calls, 0);
    QVERIFY(self.calls >= 1);
    const QByteArray log = m_log.take();
    QVERIFY(log.contains("ssdp state checkDeviceRealIp: info --> "));
    // The log text contains a full-width colon after "IP"; the comparison is by bytes, so an
    // ordinary colon would not match.
    QVERIFY(log.contains("ssdp state checkDeviceRealIp: info success IP：127.0.0.4 info:{"));
  }

  // A 200 answer whose JSON is not an object ends the check. This differs from a 400 or a refused
  // connection, after which the next address is tried.
  void addressCheckEndsOnAnswerThatIsNotAnObject() {
    const quint16 port = freePort();
    InfoServer odd(QStringLiteral("127.0.0.2"), port, 200, "[1,2,3]");
    InfoServer answering(QStringLiteral("127.0.0.3"), port, 200, R"({"name":"p","token":"t","deviceType":"android"})");
    Device d = peer(QStringLiteral("t"), {QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.3")}, port);
    m_ssdp->updateDevice(d);
    QTRY_COMPARE(odd.calls, 1);
    // Gives a request that should not come some time to arrive before the count is checked.
    QTest::qWait(200);
    QCOMPARE(answering.calls, 0);
    QVERIFY(!m_ssdp->state()[0].realIp);
  }

  // --- bounded work per announcement ---

  void addressChecksRunFewAtOnce_data() {
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<int>("expectedCalls");
    // 20 peers, 8 checked at once: the 12 waiting are checked once each
    // however often they announce, and not at all once they are gone.
    QTest::newRow("waiting ones announce again") << "announce" << 20;
    QTest::newRow("waiting ones expire") << "expire" << 8;
    QTest::newRow("waiting ones confirmed otherwise") << "confirm" << 8;
  }
  void addressChecksRunFewAtOnce() {
    QFETCH(QString, meanwhile);
    QFETCH(int, expectedCalls);
    const quint16 port = freePort();
    // The server answers 404 after 300 ms. No peer is confirmed by it, and the first eight checks
    // are still running while the test changes the waiting ones.
    SlowInfoServer server(port, 300);
    QList<Device> peers;
    for (int i = 0; i < 20; ++i)
      peers.append(peer(QStringLiteral("p%1").arg(i), {loopback(10 + i)}, port));
    for (const Device &d : peers)
      m_ssdp->updateDevice(d);
    // No event loop has run since the updates, so no check can have finished: 8 are running and 20
    // - 8 = 12 wait.
    QCOMPARE(m_ssdp->runningChecks(), SSDPNotifier::kMaxConcurrentChecks);
    QCOMPARE(m_ssdp->queuedChecks(), 12);
    // Single addresses are taken at once, before any answer.
    QCOMPARE(m_ssdp->state().last().realIp, std::optional<QString>(loopback(29)));

    if (meanwhile == QLatin1String("announce")) {
      for (int round = 0; round < 3; ++round) {
        // The three rounds add up to 3 s, well below the 15 s after which a silent peer may be
        // dropped.
        m_now += 1000;
        for (int i = 8; i < 20; ++i)
          m_ssdp->updateDevice(peers[i]);
      }
      QCOMPARE(m_ssdp->queuedChecks(), 12);
    } else if (meanwhile == QLatin1String("expire")) {
      // The 8 being checked stay, confirmed by a post of their own.
      m_now += 10000;
      for (int i = 0; i < 8; ++i)
        m_ssdp->updateDeviceWithRequest(withRealIp(peers[i], loopback(10 + i)));
      // The waiting twelve have now been silent for 10 + 7 = 17 s and expire, while the first
      // eight were heard 7 s ago and stay.
      m_now += 7000;
      m_ssdp->checkAlive();
      QCOMPARE(m_ssdp->state().size(), 8);
    } else {
      for (int i = 8; i < 20; ++i)
        m_ssdp->updateDeviceWithRequest(withRealIp(peers[i], loopback(10 + i)));
    }
    QTRY_COMPARE_WITH_TIMEOUT(server.calls, expectedCalls, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(m_ssdp->runningChecks() + m_ssdp->queuedChecks(), 0, 10000);
    // Waits longer than the 300 ms hold, so that a surplus check started late would still show up
    // in the count.
    QTest::qWait(400);
    QCOMPARE(server.calls, expectedCalls);
    // Equality checks both sides: the limit is never exceeded, and the checks really do run side
    // by side.
    QCOMPARE(server.mostAtOnce, SSDPNotifier::kMaxConcurrentChecks);
  }

  void addressCheckCandidates_data() {
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<bool>("atOwnPort");
    QTest::addColumn<QString>("asked"); // the logged candidate list; empty: none logged
    QTest::newRow("own server skipped") << QStringList{"127.0.0.1", "127.0.0.2"} << true << "[127.0.0.2]";
    QTest::newRow("own address, other port: another instance here")
        << QStringList{"127.0.0.1", "127.0.0.2"} << false << "[127.0.0.1, 127.0.0.2]";
    // The address is listed twice so that the list is not a single address, which would be taken
    // as realIp without a logged candidate list.
    QTest::newRow("only own server") << QStringList{"127.0.0.1", "127.0.0.1"} << true << "[]";
    QTest::newRow("other networks skipped") << QStringList{"10.1.1.1", "127.0.0.2"} << false << "[127.0.0.2]";
    QStringList many;
    for (int i = 10; i < 26; ++i)
      many.append(loopback(i));
    QTest::newRow("sixteen addresses, four asked")
        << many << false << "[127.0.0.10, 127.0.0.11, 127.0.0.12, 127.0.0.13]";
    QTest::newRow("own server first, four others asked")
        << (QStringList{"127.0.0.1"} + many) << true << "[127.0.0.10, 127.0.0.11, 127.0.0.12, 127.0.0.13]";
    QTest::newRow("one address, own server") << QStringList{"127.0.0.1"} << true << "";
    QTest::newRow("one address elsewhere") << QStringList{"10.1.1.1"} << false << "";
  }
  void addressCheckCandidates() {
    QFETCH(QStringList, addresses);
    QFETCH(bool, atOwnPort);
    QFETCH(QString, asked);
    const int ownPort = m_deviceInfo->state().port;
    const int port = atOwnPort ? ownPort : int(freePort());
    // Guards the rows that need a foreign port: if the system happened to hand out the device's
    // own port, they would be testing the wrong case.
    QVERIFY(port != ownPort || atOwnPort);
    m_ssdp->updateDevice(peer(QStringLiteral("t"), addresses, port));
    QTRY_COMPARE_WITH_TIMEOUT(m_ssdp->runningChecks(), 0, 10000);
    const QByteArray log = m_log.take();
    if (asked.isEmpty())
      QVERIFY2(!log.contains("checkDeviceRealIp: request"), log.constData());
    else
      QVERIFY2(log.contains("ssdp state checkDeviceRealIp: request " + asked.toUtf8() + "\n"), log.constData());
    if (addresses.size() == 1)
      QCOMPARE(m_ssdp->state()[0].realIp, std::optional<QString>(addresses.first()));
    // No server runs in this test, so nothing has answered as "t". A lone address still becomes
    // realIp, but that does not confirm the peer.
    QVERIFY(!m_ssdp->isConfirmed(QStringLiteral("t")));
  }

  // An address confirms a peer only by answering as that peer.
  void addressCheckWantsTheCheckedToken() {
    const quint16 port = freePort();
    InfoServer other(loopback(2), port, 200, R"({"name":"q","token":"q","deviceType":"android"})");
    InfoServer answering(loopback(3), port, 200, R"({"name":"p","token":"t","deviceType":"android"})");
    m_ssdp->updateDevice(peer(QStringLiteral("t"), {loopback(2), loopback(3)}, port));
    QTRY_VERIFY_WITH_TIMEOUT(m_ssdp->isConfirmed(QStringLiteral("t")), 10000);
    QCOMPARE(m_ssdp->state()[0].realIp, std::optional<QString>(loopback(3)));
    // The first address answered with token q, so it was passed over and the check went on to the
    // next one. That one request is the base for the count of 2 below.
    QCOMPARE(other.calls, 1);
    QVERIFY(m_log.take().contains("ssdp state checkDeviceRealIp: 127.0.0.2 answers as another device"));

    // One address is taken as it is, but another peer there confirms nothing.
    m_ssdp->updateDevice(peer(QStringLiteral("u"), {loopback(2)}, port));
    QTRY_COMPARE_WITH_TIMEOUT(other.calls, 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(m_ssdp->runningChecks(), 0, 10000);
    QCOMPARE(listed(QStringLiteral("u"))->realIp, std::optional<QString>(loopback(2)));
    QVERIFY(!m_ssdp->isConfirmed(QStringLiteral("u")));
  }

  // The fingerprint is the one the client saw on the confirming answer.
  void addressCheckRemembersTheCertificate() {
    const quint16 port = freePort();
    InfoServer answering(loopback(3), port, 200, R"({"name":"p","token":"t","deviceType":"android"})");
    // Asks the same server with the same client first, to learn the fingerprint that the
    // registry's own check should see.
    const ClientResponse seen =
        runTask(m_probe->get(QStringLiteral("https://127.0.0.3:%1/api/zephyn/v1/info").arg(port)));
    m_ssdp->updateDevice(peer(QStringLiteral("t"), {loopback(3)}, port));
    QTRY_VERIFY_WITH_TIMEOUT(m_ssdp->isConfirmed(QStringLiteral("t")), 10000);
    QCOMPARE(m_ssdp->certificateFingerprint(QStringLiteral("t")), seen.certificateSha256);
  }

  void listIsBounded_data() {
    QTest::addColumn<QStringList>("confirmed"); // of a, b, c, d, heard in that order
    QTest::addColumn<QString>("heardAgain");
    QTest::addColumn<QStringList>("newcomers");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("least recently heard unconfirmed gives way")
        << QStringList{} << "" << QStringList{"e"} << QStringList{"b", "c", "d", "e"};
    QTest::newRow("hearing again keeps a place")
        << QStringList{} << "a" << QStringList{"e"} << QStringList{"a", "c", "d", "e"};
    // With a and b fixed, e replaces c, f replaces d, and g replaces e, the oldest unconfirmed
    // entry by then, which leaves a, b, f, g.
    QTest::newRow("confirmed peers stay")
        << QStringList{"a", "b"} << "" << QStringList{"e", "f", "g"} << QStringList{"a", "b", "f", "g"};
    QTest::newRow("newcomers push each other out")
        << QStringList{"a", "b", "c"} << "" << QStringList{"e", "f", "g"} << QStringList{"a", "b", "c", "g"};
    // With four confirmed peers nobody can give way, so e and f are not added at all.
    QTest::newRow("all confirmed: newcomers wait")
        << QStringList{"a", "b", "c", "d"} << "" << QStringList{"e", "f"} << QStringList{"a", "b", "c", "d"};
    QTest::newRow("a confirmed newcomer takes an unconfirmed place")
        << QStringList{"a", "b", "c"} << "" << QStringList{"E"} << QStringList{"a", "b", "c", "E"};
  }
  void listIsBounded() {
    QFETCH(QStringList, confirmed);
    QFETCH(QString, heardAgain);
    QFETCH(QStringList, newcomers);
    QFETCH(QStringList, expected);
    rebuild(4);
    int n = 1;
    // Addresses on no local network: nothing is asked.
    auto claim = [&n](const QString &token) {
      const bool proven = token == token.toUpper();
      const Device d = peer(token.toLower(), {QStringLiteral("10.5.0.") + QString::number(n++)});
      return proven ? withRealIp(d, d.ip.first()) : d;
    };
    for (const QString &token : {"a", "b", "c", "d"}) {
      // Distinct times define who was heard least recently. All steps of a row stay below one
      // second, so no entry expires on the way.
      m_now += 100;
      m_ssdp->updateDevice(claim(confirmed.contains(token) ? QString(token).toUpper() : token));
    }
    if (!heardAgain.isEmpty()) {
      m_now += 100;
      m_ssdp->updateDevice(claim(heardAgain));
    }
    for (const QString &token : std::as_const(newcomers)) {
      m_now += 100;
      m_ssdp->updateDevice(claim(token));
    }
    QStringList lower;
    for (const QString &token : std::as_const(expected))
      lower.append(token.toLower());
    QCOMPARE(tokensOf(m_ssdp->state()), lower);
    for (const QString &token : std::as_const(confirmed))
      QVERIFY(m_ssdp->isConfirmed(token));
    // Every row offers more than four peers, so the message is expected in each of them.
    QVERIFY(m_log.take().contains("ssdp peer list full (4 peers)"));
  }

  // --- a token belongs to the first host that proves it ---

  void firstProvenHostKeepsTheToken_data() {
    // The first word selects the call that makes the claim, the others are the addresses it lists,
    // the first being where it comes from. A claim is accepted when its list includes the
    // confirmed address 10.9.0.5.
    QTest::addColumn<QString>("rival"); // how another host claims the token
    QTest::addColumn<bool>("taken");
    QTest::newRow("announcement from elsewhere") << "announce 10.9.0.66" << false;
    QTest::newRow("device post from elsewhere") << "post 10.9.0.66" << false;
    QTest::newRow("probe answer from elsewhere") << "probe 10.9.0.66" << false;
    QTest::newRow("send session elsewhere") << "realIp 10.9.0.66" << false;
    QTest::newRow("announcement listing the confirmed address") << "announce 10.9.0.66 10.9.0.5" << true;
    QTest::newRow("post from the confirmed address") << "post 10.9.0.5" << true;
    QTest::newRow("post from its other address") << "post 10.9.0.6 10.9.0.5" << true;
    QTest::newRow("probe answer from another address it lists") << "probe 10.9.0.66 10.9.0.5" << true;
  }
  void firstProvenHostKeepsTheToken() {
    QFETCH(QString, rival);
    QFETCH(bool, taken);
    const Device real = peer(QStringLiteral("tok-of-the-real-peer"), {QStringLiteral("10.9.0.5")});
    // A confirmed entry with a recognisable 32-byte fingerprint, the length of a SHA-256 hash; the
    // probe rival brings one made of 'x' instead.
    m_ssdp->updateProvenDevice(withRealIp(real, QStringLiteral("10.9.0.5")), QByteArray(32, 'r'));
    QVERIFY(m_ssdp->isConfirmed(real.token));

    const QStringList words = rival.split(QLatin1Char(' '));
    const QStringList addresses = words.mid(1);
    Device other = real;
    other.ip = addresses;
    other.name = QStringLiteral("impostor");
    // Captures by reference, so a call moves the shared clock and uses the rival's current data.
    // It is called twice now and once more after expiry.
    auto claimOnce = [&] {
      m_now += 1000;
      if (words[0] == QLatin1String("announce"))
        m_ssdp->updateDevice(other);
      else if (words[0] == QLatin1String("post"))
        m_ssdp->updateDeviceWithRequest(withRealIp(other, addresses.first()));
      else if (words[0] == QLatin1String("probe"))
        m_ssdp->updateProvenDevice(withRealIp(other, addresses.first()), QByteArray(32, 'x'));
      else
        m_ssdp->updateDeviceRealIp(other, addresses.first());
    };
    claimOnce();
    claimOnce();
    QCOMPARE(m_ssdp->state().size(), 1);
    const Device &entry = m_ssdp->state()[0];
    QCOMPARE(entry.realIp, std::optional<QString>(QStringLiteral("10.9.0.5")));
    QCOMPARE(entry.name, taken ? QStringLiteral("impostor") : real.name);
    QCOMPARE(m_ssdp->certificateFingerprint(real.token), QByteArray(32, 'r'));
    const QByteArray log = m_log.take();
    // Two refused claims give one line, so a rival that keeps announcing does not fill the log.
    // The token is shortened to its first eight characters there.
    QCOMPARE(log.count("refused: confirmed at 10.9.0.5"), taken ? 0 : 1);
    if (!taken)
      QVERIFY(log.contains("ssdp peer tok-of-t… claimed from 10.9.0.66, refused: confirmed at 10.9.0.5"));

    // Once the confirmed entry has gone, the token is free again.
    m_now += 20000;
    m_ssdp->checkAlive();
    QVERIFY(m_ssdp->state().isEmpty());
    QVERIFY(!m_ssdp->isConfirmed(real.token));
    QVERIFY(m_ssdp->certificateFingerprint(real.token).isEmpty());
    claimOnce();
    // updateDeviceRealIp() changes listed peers only, so after expiry that call adds nothing. The
    // other three create a new entry for the rival.
    if (words[0] != QLatin1String("realIp")) {
      QCOMPARE(m_ssdp->state().size(), 1);
      QCOMPARE(m_ssdp->state()[0].name, QStringLiteral("impostor"));
    }
  }

  void certificateFollowsTheConfirmedAddress() {
    const Device real = peer(QStringLiteral("t"), {QStringLiteral("10.9.0.5")});
    m_ssdp->updateProvenDevice(withRealIp(real, QStringLiteral("10.9.0.5")), QByteArray(32, 'a'));
    QCOMPARE(m_ssdp->certificateFingerprint(QStringLiteral("t")), QByteArray(32, 'a'));
    // A post to our device route proves the address but shows no certificate.
    m_ssdp->updateDeviceWithRequest(withRealIp(real, QStringLiteral("10.9.0.5")));
    QCOMPARE(m_ssdp->certificateFingerprint(QStringLiteral("t")), QByteArray(32, 'a'));
    // The peer restarted where it was confirmed, with a fresh certificate.
    m_ssdp->updateProvenDevice(withRealIp(real, QStringLiteral("10.9.0.5")), QByteArray(32, 'b'));
    QCOMPARE(m_ssdp->certificateFingerprint(QStringLiteral("t")), QByteArray(32, 'b'));
    QVERIFY(m_log.take().contains("ssdp peer t at 10.9.0.5 presents a new certificate"));
    QVERIFY(m_ssdp->certificateFingerprint(QStringLiteral("nobody")).isEmpty());

    // Taking the peer offline forgets its fingerprint, so the next proof may come from another
    // address with another certificate.
    m_ssdp->offlineWithRealIp(QStringLiteral("10.9.0.5"));
    QVERIFY(m_ssdp->certificateFingerprint(QStringLiteral("t")).isEmpty());
    m_ssdp->updateProvenDevice(withRealIp(real, QStringLiteral("10.9.0.7")), QByteArray(32, 'c'));
    QCOMPARE(m_ssdp->certificateFingerprint(QStringLiteral("t")), QByteArray(32, 'c'));
  }

  void conflictingClaimsAreRecorded_data() {
    QTest::addColumn<QStringList>("claims"); // address lists, "a,b" each; "!x": proven at x
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("one host") << QStringList{"10.9.0.2", "10.9.0.2"} << QStringList{};
    // Two claims count as the same host when their address lists overlap, here in 10.9.0.3.
    QTest::newRow("one host, new list sharing an address")
        << QStringList{"10.9.0.2,10.9.0.3", "10.9.0.3,10.9.0.4"} << QStringList{};
    QTest::newRow("two hosts") << QStringList{"10.9.0.2", "10.9.0.3"} << QStringList{"10.9.0.2", "10.9.0.3"};
    QTest::newRow("three hosts, one twice") << QStringList{"10.9.0.2", "10.9.0.3", "10.9.0.2", "10.9.0.4"}
                                            << QStringList{"10.9.0.2", "10.9.0.3", "10.9.0.4"};
    // A proof decides between the claimants and clears the record. In the next row the proof comes
    // first, so the rival is refused and no conflict arises.
    QTest::newRow("settled by a proof") << QStringList{"10.9.0.2", "10.9.0.3", "!10.9.0.3"} << QStringList{};
    QTest::newRow("proof first, then a rival") << QStringList{"!10.9.0.3", "10.9.0.2"} << QStringList{};
  }
  void conflictingClaimsAreRecorded() {
    QFETCH(QStringList, claims);
    QFETCH(QStringList, expected);
    for (const QString &claim : std::as_const(claims)) {
      m_now += 100;
      if (claim.startsWith(QLatin1Char('!'))) {
        const QString address = claim.mid(1);
        m_ssdp->updateDeviceWithRequest(withRealIp(peer(QStringLiteral("t"), {address}), address));
      } else {
        m_ssdp->updateDevice(peer(QStringLiteral("t"), claim.split(QLatin1Char(','))));
      }
    }
    QCOMPARE(m_ssdp->conflictingClaims(QStringLiteral("t")), expected);
    // Claims leave with the entry.
    m_now += 20000;
    m_ssdp->checkAlive();
    m_ssdp->updateDevice(peer(QStringLiteral("t"), {QStringLiteral("10.9.0.9")}));
    QCOMPARE(m_ssdp->conflictingClaims(QStringLiteral("t")), QStringList{});
  }
};

// Runs on QCoreApplication, whose event loop the HTTPS servers, the client and the QTRY waits
// depend on.
QTEST_GUILESS_MAIN(TestSSDPNotifier)
#include "tst_ssdp_notifier.moc"
