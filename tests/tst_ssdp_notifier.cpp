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

#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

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
  std::unique_ptr<HttpsServer> server;
  int calls = 0;

  InfoServer(const QString &address, quint16 port, int status, QByteArray body) {
    HttpRouter router;
    router.add("GET", QStringLiteral("/api/zephyn/v1/info"),
               [this, status, body](const HttpRequest &, BodyStream &) -> QCoro::Task<HttpResponse> {
                 ++calls;
                 HttpResponse response = HttpResponse::text(status, body);
                 response.headers = {{"Content-Type", "application/json"}};
                 co_return response;
               });
    server = std::make_unique<HttpsServer>(std::move(router));
    server->listen(QHostAddress(address), port, identity());
  }

  static const SecurityContextResult &identity() {
    static const SecurityContextResult made = generateSecurityContext();
    return made;
  }
};

// A port free on every loopback address the test uses.
quint16 freePort() {
  QTcpServer probe;
  probe.listen(QHostAddress(QStringLiteral("127.0.0.2")), 0);
  return probe.serverPort();
}

} // namespace

class TestSSDPNotifier : public QObject {
  Q_OBJECT
  LogCapture m_log;
  QTemporaryDir m_dir;
  std::unique_ptr<FakePlatform> m_platform;
  std::unique_ptr<AppGlobal> m_global;
  std::unique_ptr<DeviceInfoNotifier> m_deviceInfo;
  std::unique_ptr<HttpClient> m_probe;
  std::unique_ptr<SSDPNotifier> m_ssdp;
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
    m_ssdp = std::make_unique<SSDPNotifier>(*m_deviceInfo, *m_probe, SSDPNotifierOptions{.now = [this] { return m_now; }});
    m_log.take();
  }
  void cleanup() {
    m_ssdp.reset();
    m_probe.reset();
  }

  void localDeviceNeverListed() {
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
    QVERIFY(changed.count() >= 3);
  }

  void withRequestKeepsCallerAddress() {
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
    QVERIFY(!SSDPNotifier::isExpired(d, 1999));
    QVERIFY(SSDPNotifier::isExpired(d, 2000));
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
    const Device d = peer(QStringLiteral("t"), {QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.3"),
                                                QStringLiteral("127.0.0.4"), QStringLiteral("127.0.0.5")},
                          port);
    runTask(m_ssdp->_checkDeviceRealIp(d)); // not listed: nothing changes
    QVERIFY(m_ssdp->state().isEmpty());

    m_ssdp->updateDevice(d);
    QTRY_COMPARE_WITH_TIMEOUT(m_ssdp->state()[0].realIp, std::optional<QString>(QStringLiteral("127.0.0.4")), 10000);
    QCOMPARE(later.calls, 0);
    QVERIFY(self.calls >= 1);
    const QByteArray log = m_log.take();
    QVERIFY(log.contains("ssdp state checkDeviceRealIp: info --> "));
    QVERIFY(log.contains("ssdp state checkDeviceRealIp: info success IP：127.0.0.4 info:{"));
  }

  void addressCheckEndsOnAnswerThatIsNotAnObject() {
    const quint16 port = freePort();
    InfoServer odd(QStringLiteral("127.0.0.2"), port, 200, "[1,2,3]");
    InfoServer answering(QStringLiteral("127.0.0.3"), port, 200, R"({"name":"p","token":"t","deviceType":"android"})");
    Device d = peer(QStringLiteral("t"), {QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.3")}, port);
    m_ssdp->updateDevice(d);
    QTRY_COMPARE(odd.calls, 1);
    QTest::qWait(200);
    QCOMPARE(answering.calls, 0);
    QVERIFY(!m_ssdp->state()[0].realIp);
  }
};

QTEST_GUILESS_MAIN(TestSSDPNotifier)
#include "tst_ssdp_notifier.moc"
