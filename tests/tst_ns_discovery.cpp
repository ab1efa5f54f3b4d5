// The subnet sweep, against real servers on loopback addresses. Runs in a
// network namespace of its own (tests/run_in_netns.sh).
#include "net/http_router.h"
#include "net/https_server.h"
#include "net/security_context.h"
#include "ssdp/discovery.h"
#include "ssdp/loop_discovery.h"
#include "support/coro_wait.h"
#include "support/log_capture.h"
#include "support/netns_guard.h"

#include <QCoroTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <memory>

namespace {

Device localDevice(const QStringList &ips, const QString &token = QStringLiteral("me")) {
  Device d;
  d.ip = ips;
  d.name = QStringLiteral("me");
  d.token = token;
  return d;
}

// A peer's device route at one loopback address; counts what it is posted.
struct DeviceServer {
  std::unique_ptr<HttpsServer> server;
  QList<Device> posted;

  DeviceServer(const QString &address, quint16 port, const Device &answer) {
    HttpRouter router;
    router.add("POST", QStringLiteral("/api/zephyn/v1/device"),
               [this, answer](const HttpRequest &, BodyStream &body) -> QCoro::Task<HttpResponse> {
                 const QByteArray text = co_await body.readAll(1 << 20);
                 posted.append(Device::fromJson(json_read::parse(text)));
                 co_return HttpResponse::json(200, answer.toJson());
               });
    // It stands for a whole /24 of hosts, all reached from 127.0.0.1.
    ServerLimits limits;
    limits.maxConnectionsPerAddress = limits.maxConnections;
    server = std::make_unique<HttpsServer>(std::move(router), limits);
    static const SecurityContextResult identity = generateSecurityContext();
    server->listen(QHostAddress(address), port, identity);
  }
};

// A device route on every loopback address that takes `holdMs` to answer
// 404, and counts how many posts it holds at once.
struct SlowDeviceServer {
  std::unique_ptr<HttpsServer> server;
  int calls = 0;
  int inFlight = 0;
  int mostAtOnce = 0;

  SlowDeviceServer(quint16 port, int holdMs) {
    HttpRouter router;
    router.add("POST", QStringLiteral("/api/zephyn/v1/device"),
               [this, holdMs](const HttpRequest &, BodyStream &body) -> QCoro::Task<HttpResponse> {
                 ++calls;
                 mostAtOnce = qMax(mostAtOnce, ++inFlight);
                 co_await body.readAll(1 << 20);
                 co_await QCoro::sleepFor(std::chrono::milliseconds(holdMs));
                 --inFlight;
                 co_return HttpResponse::text(404, "Not Found");
               });
    // It stands for a whole /24 of hosts, all reached from 127.0.0.1.
    ServerLimits limits;
    limits.maxConnectionsPerAddress = limits.maxConnections;
    server = std::make_unique<HttpsServer>(std::move(router), limits);
    static const SecurityContextResult identity = generateSecurityContext();
    server->listen(QHostAddress(QHostAddress::AnyIPv4), port, identity);
  }
};

quint16 freePort() {
  QTcpServer probe;
  probe.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
  return probe.serverPort();
}

} // namespace

class TestDiscovery : public QObject {
  Q_OBJECT
  LogCapture m_log;

private Q_SLOTS:
  void initTestCase() {
    if (!inOwnNetworkNamespace())
      QSKIP("sweeps only inside a network namespace of its own");
  }
  void init() { LoopDiscovery::setLocalRealIp(std::nullopt); }

  void sweepTargets() {
    const QStringList both = LoopDiscovery::sweepTargets({QStringLiteral("192.168.1.10"), QStringLiteral("10.0.0.2")});
    QCOMPARE(both.size(), 510);
    QCOMPARE(both.first(), QStringLiteral("192.168.1.0"));
    QCOMPARE(both[255], QStringLiteral("10.0.0.0"));
    QCOMPARE(both.last(), QStringLiteral("10.0.0.255"));
    QVERIFY(!both.contains(QStringLiteral("192.168.1.10")));
    QVERIFY(!both.contains(QStringLiteral("10.0.0.2")));
    QVERIFY(both.contains(QStringLiteral("192.168.1.255")));

    const QStringList one = LoopDiscovery::sweepTargets({QStringLiteral("10.0.0.2")});
    QCOMPARE(one.size(), 255);
    QVERIFY(!one.contains(QStringLiteral("10.0.0.2")));
  }

  void checkLocalRealIp_data() {
    QTest::addColumn<QString>("old");
    QTest::addColumn<QStringList>("localIps");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("logged");
    QTest::newRow("same block, new address") << "10.0.0.2" << QStringList{"192.168.1.10", "10.0.0.9"} << "10.0.0.9"
                                             << "loop discovery checkLocalRealIp result: 10.0.0.9";
    QTest::newRow("block gone") << "10.0.0.2" << QStringList{"192.168.1.10"} << ""
                                << "loop discovery localRealIp reset";
    QTest::newRow("no addresses") << "10.0.0.2" << QStringList{} << "10.0.0.2"
                                  << "loop discovery checkLocalRealIp oldRealIP: 10.0.0.2, newIPs: []";
  }
  void checkLocalRealIp() {
    QFETCH(QString, old);
    QFETCH(QStringList, localIps);
    QFETCH(QString, expected);
    QFETCH(QString, logged);
    LoopDiscovery::setLocalRealIp(old);
    m_log.take();
    // No token: the sweep ends before probing anything.
    LoopDiscovery loop(localDevice(localIps, QString()), [](const Device &) {});
    loop.start();
    loop.dispose();
    QCOMPARE(LoopDiscovery::localRealIp().value_or(QString()), expected);
    QVERIFY(m_log.take().contains(logged.toUtf8()));
  }

  void sweepFindsPeersAndLearnsTheLocalAddress() {
    const quint16 port = freePort();
    Device peer = localDevice({QStringLiteral("127.0.0.7")}, QStringLiteral("peer"));
    peer.port = 12345;
    DeviceServer server(QStringLiteral("127.0.0.7"), port, peer);

    Discovery discovery(localDevice({QStringLiteral("127.0.0.1")}),
                        LoopDiscoveryTimings{std::chrono::milliseconds(60000), port});
    QSignalSpy found(&discovery, &Discovery::clients);
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    runTask(discovery.init());
    QTRY_COMPARE_WITH_TIMEOUT(found.count(), 1, 10000);
    const Device heard = found.first().first().value<Device>();
    QCOMPARE(heard.token, QStringLiteral("peer"));
    QCOMPARE(heard.port, 12345);
    QCOMPARE(heard.realIp, std::optional<QString>(QStringLiteral("127.0.0.7")));
    QCOMPARE(heard.cacheControl, std::optional<qint64>(15));
    QVERIFY(heard.aliveDuration && *heard.aliveDuration >= before);
    // The peer was told who we are.
    QCOMPARE(server.posted.size(), 1);
    QCOMPARE(server.posted.first().token, QStringLiteral("me"));
    QCOMPARE(LoopDiscovery::localRealIp(), std::optional<QString>(QStringLiteral("127.0.0.1")));
    QVERIFY(m_log.take().contains("loop discovery localRealIp 127.0.0.1"));
    runTask(discovery.dispose());
  }

  void laterSweepsAbortEarlierOnes() {
    const quint16 port = freePort();
    DeviceServer server(QStringLiteral("127.0.0.9"), port,
                        localDevice({QStringLiteral("127.0.0.9")}, QStringLiteral("p")));
    int calls = 0;
    LoopDiscovery loop(
        localDevice({QStringLiteral("127.0.0.1")}), [&](const Device &) { ++calls; },
        LoopDiscoveryTimings{std::chrono::milliseconds(200), port});
    loop.start();
    // A loaded machine under the sanitizers needs far longer than the sweeps themselves.
    QTRY_VERIFY_WITH_TIMEOUT(calls >= 2, 60000);
    loop.dispose();
    const int after = calls;
    QTest::qWait(500);
    QCOMPARE(calls, after);
  }

  void sweepOrderLetsBlocksTakeTurns() {
    const QStringList order = LoopDiscovery::sweepOrder({QStringLiteral("192.168.1.10"), QStringLiteral("10.0.0.2")});
    QCOMPARE(order.size(), 510);
    QCOMPARE(order.mid(0, 4), (QStringList{"192.168.1.0", "10.0.0.0", "192.168.1.1", "10.0.0.1"}));
    // Each block skips its own base, so the turns shift by one there.
    QCOMPARE(order.mid(4, 3), (QStringList{"192.168.1.2", "10.0.0.3", "192.168.1.3"}));
    QCOMPARE(order.last(), QStringLiteral("10.0.0.255"));
    QStringList sorted = order;
    sorted.sort();
    QStringList expected = LoopDiscovery::sweepTargets({QStringLiteral("192.168.1.10"), QStringLiteral("10.0.0.2")});
    expected.sort();
    QCOMPARE(sorted, expected);
  }

  // However many addresses a sweep has, only a few probes are in flight at
  // once; every address is still probed.
  void sweepProbesFewAtOnce() {
    const quint16 port = freePort();
    SlowDeviceServer server(port, 40);
    LoopDiscoveryTimings timings{std::chrono::milliseconds(60000), port};
    timings.maxConcurrentProbes = 8;
    LoopDiscovery loop(
        localDevice({QStringLiteral("127.0.0.1")}), [](const Device &) {}, timings);
    loop.start();
    // The sweep fills its places at once.
    QCOMPARE(loop.probesInFlight(), 8);
    QTRY_COMPARE_WITH_TIMEOUT(server.calls, 255, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(loop.probesInFlight(), 0, 10000);
    // The server never holds more; how many it sees together depends on how
    // fast a loaded machine hands it the connections, but they overlap.
    QVERIFY2(server.mostAtOnce >= 2 && server.mostAtOnce <= 8, qPrintable(QString::number(server.mostAtOnce)));
    loop.dispose();
  }

  // A sweep that the next one cuts short hands it the addresses it never
  // reached: with more blocks than one sweep gets through, the addresses at
  // the end of the order are still probed.
  void cutShortSweepResumesWhereItStopped() {
    const quint16 port = freePort();
    SlowDeviceServer server(port, 5000);
    LoopDiscoveryTimings timings{std::chrono::milliseconds(300), port};
    timings.maxConcurrentProbes = 8;
    LoopDiscovery loop(
        localDevice({QStringLiteral("127.0.0.1")}), [](const Device &) {}, timings);
    const QStringList order = LoopDiscovery::sweepOrder({QStringLiteral("127.0.0.1")});
    loop.start();
    QCOMPARE(loop.pendingProbes().first(), order[8]);
    QTRY_COMPARE_WITH_TIMEOUT(loop.pendingProbes().first(), order[16], 5000);
    QTRY_COMPARE_WITH_TIMEOUT(loop.pendingProbes().first(), order[24], 5000);
    loop.dispose();
  }
};

QTEST_GUILESS_MAIN(TestDiscovery)
#include "tst_ns_discovery.moc"
