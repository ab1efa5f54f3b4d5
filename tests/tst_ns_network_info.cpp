// The network watch and the registry's start and stop, on a fake platform
// whose interface is the namespace's tv0. Runs in a network namespace of its
// own (tests/run_in_netns.sh): the announcer and the sweep stay inside it.
#include "config/app_global.h"
#include "net/http_client.h"
#include "provider/device_info_notifier.h"
#include "provider/network_info_notifier.h"
#include "provider/server_notifier.h"
#include "provider/sleep_notifier.h"
#include "provider/ssdp_notifier.h"
#include "ssdp/ssdp_datagram.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/netns_guard.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <memory>
#include <vector>

using namespace std::chrono_literals;

namespace {

// One instance wired as in the program, with short timings.
struct Instance {
  // Members are built in this order and destroyed in reverse: the platform needs the folder's
  // path, the global needs the platform, and the notifiers take references to what stands above
  // them. Moving one up would hand it an object that is not constructed yet.
  QTemporaryDir dir;
  FakePlatform platform{dir.path()};
  AppGlobal global{platform};
  DeviceInfoNotifier deviceInfo{global};
  HttpClient probe{ClientConfig::probe()};
  SleepNotifier sleep;
  // The timings fit a test: announcements follow within fractions of a second, while sweeps lie a
  // minute apart. 1900 is the port the group socket in
  // serverThatCannotStartLeavesDiscoveryRunning() listens on, so the two have to agree.
  SSDPNotifier ssdp{deviceInfo, probe,
                    SSDPNotifierOptions{.platform = &platform,
                                        .sleep = &sleep,
                                        .announcer = SSDPTimings{100ms, 100ms, 10ms, 1900},
                                        .sweep = LoopDiscoveryTimings{60000ms, 12100}}};
  ServerNotifier server{deviceInfo, ssdp};
  // With an hour as its period the watch does not come round during a test; the tests call
  // resetNetworkInfo() themselves at the moment they want it to look.
  NetworkInfoNotifier network{global, deviceInfo, server, ssdp, 3600000ms};

  // The interface and the connectivity are set before global.init(), so whatever it reads is
  // already there. Starting the network is left to the test, which may first change the platform,
  // attach spies or empty the log.
  explicit Instance(Connectivity connectivity = Connectivity::ethernet) {
    platform.addInterface(QStringLiteral("tv0"), {QStringLiteral("10.99.0.1")});
    platform.connectivity = connectivity;
    runTask(global.init());
  }
  // The destructor's body runs before any member is destroyed, so discovery stops while the
  // objects it refers to are still alive.
  ~Instance() { runTask(ssdp.stop()); }
};

// A device in the same /24 as tv0's 10.99.0.1. The tests put it into the list directly through
// updateDeviceWithRequest(), so nothing has to answer at that address.
Device peer(const QString &token) {
  Device d;
  d.ip = {QStringLiteral("10.99.0.50")};
  d.name = token;
  d.token = token;
  d.realIp = QStringLiteral("10.99.0.50");
  return d;
}

} // namespace

// Each test builds its own notifiers, so only the log capture carries over from one to the next. A
// test that checks for log lines therefore has to mind what was logged since the last
// m_log.take().
class TestNetworkInfo : public QObject {
  Q_OBJECT
  LogCapture m_log;

private Q_SLOTS:
  // A skip here skips every test of the class, so outside the namespace no announcement is sent.
  void initTestCase() {
    if (!inOwnNetworkNamespace())
      QSKIP("announces only inside a network namespace of its own");
  }

  void connectedRule_data() {
    // The enum travels as an int and is cast back in connectedRule(), which spares it a metatype
    // registration.
    QTest::addColumn<int>("connectivity");
    QTest::addColumn<QString>("wifiName");
    QTest::addColumn<bool>("wifiFails");
    QTest::addColumn<QString>("expectedName");
    QTest::addColumn<bool>("connected");
    // Together the rows give the rule: ethernet and other are connected without a name, none and
    // mobile are not, and a Wi-Fi name is enough even when the connectivity is none.
    QTest::newRow("ethernet") << int(Connectivity::ethernet) << "" << false << "" << true;
    QTest::newRow("wifi quoted") << int(Connectivity::wifi) << "\"Home\"" << false << "Home" << true;
    // A quote is stripped even without its partner, so "Cafe with only a leading quote still
    // becomes Cafe.
    QTest::newRow("one quote") << int(Connectivity::wifi) << "\"Cafe" << false << "Cafe" << true;
    QTest::newRow("name wins over none") << int(Connectivity::none) << "Home" << false << "Home" << true;
    QTest::newRow("none") << int(Connectivity::none) << "" << false << "" << false;
    QTest::newRow("mobile only") << int(Connectivity::mobile) << "" << false << "" << false;
    QTest::newRow("other") << int(Connectivity::other) << "" << false << "" << true;
    // A failing name service counts as having no name: the verdict then rests on the connectivity
    // alone, here none, and initialisation still completes.
    QTest::newRow("name service fails") << int(Connectivity::none) << "" << true << "" << false;
  }
  void connectedRule() {
    QFETCH(int, connectivity);
    QFETCH(QString, wifiName);
    QFETCH(bool, wifiFails);
    QFETCH(QString, expectedName);
    QFETCH(bool, connected);
    Instance instance{Connectivity(connectivity)};
    // An empty cell leaves the fake's name as it is instead of setting an empty one.
    if (!wifiName.isEmpty())
      instance.platform.wifiNetworkName = wifiName;
    instance.platform.wifiFails = wifiFails;
    // Drops what building the instance logged, so the checks below see only the lines of
    // network.init().
    m_log.take();

    runTask(instance.network.init());
    const NetworkInfo &info = instance.network.state();
    QVERIFY(info.initialized);
    QCOMPARE(info.wifiName, expectedName);
    QCOMPARE(info.connected, connected);
    QCOMPARE(info.localIps, QStringList{QStringLiteral("10.99.0.1")});
    // The server and discovery come up whatever the verdict.
    QVERIFY(instance.server.state());
    QVERIFY(instance.ssdp.isStarted());
    const QByteArray log = m_log.take();
    QVERIFY(
        log.contains(QStringLiteral("networkInfo：%1 %2").arg(expectedName, connected ? "true" : "false").toUtf8()));
    // Compared with the flag rather than just verified, so the seven rows without a failure also
    // prove that no error is logged.
    QCOMPARE(log.contains("networkInfoProvider: getWiFiName is error"), wifiFails);
    // Discovery announces the device's port, so the server has to settle that port before
    // discovery starts.
    QVERIFY(log.indexOf("Server started.") < log.indexOf("ssdp start\n"));
  }

  // Other programs hold every port the server may take: the instance still
  // comes up, finds peers and announces itself, with port 0 (which nobody
  // can serve) instead of a port that is someone else's; why is logged and
  // kept for the screens.
  void serverThatCannotStartLeavesDiscoveryRunning() {
    // QTcpServer can be neither copied nor moved, hence the pointers. The sockets stay bound until
    // popped or until the test ends.
    std::vector<std::unique_ptr<QTcpServer>> held;
    for (int port = 12100; port <= 12109; ++port) {
      held.push_back(std::make_unique<QTcpServer>());
      QVERIFY(held.back()->listen(QHostAddress(QStringLiteral("0.0.0.0")), static_cast<quint16>(port)));
    }
    // Hears the announcements on tv0 as a peer would.
    QUdpSocket group;
    // Shared binding lets the instance's announcer use port 1900 in this same process.
    QVERIFY(group.bind(QHostAddress(QHostAddress::AnyIPv4), 1900,
                       QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint));
    // The interface is named because the system would otherwise pick one for the group, and the
    // announcements go out on tv0.
    QVERIFY(group.joinMulticastGroup(QHostAddress(QStringLiteral("239.255.255.250")),
                                     QNetworkInterface::interfaceFromName(QStringLiteral("tv0"))));
    QStringList announcedPorts;
    connect(&group, &QUdpSocket::readyRead, &group, [&] {
      // Reads until nothing is pending, since one readyRead may stand for several datagrams.
      while (group.hasPendingDatagrams()) {
        const std::optional<SsdpDatagram> datagram = parseDatagram(group.receiveDatagram().data());
        if (datagram && datagram->type() == QStringLiteral("alive"))
          announcedPorts.append(datagram->header(QStringLiteral("DP")));
      }
    });

    // Declared after the socket and the port list so that it is destroyed first: its destructor
    // still runs a task, and a datagram arriving meanwhile finds both alive.
    Instance instance;
    // Attached before network.init(), because the failure is signalled during that call.
    QSignalSpy failed(&instance.server, &ServerNotifier::startFailed);
    m_log.take();
    runTask(instance.network.init());

    QVERIFY(!instance.server.state());
    QCOMPARE(failed.size(), 1);
    const std::optional<ServerStartFailure> &failure = instance.server.startFailure();
    QVERIFY(failure);
    QVERIFY(failure->portsTaken);
    QCOMPARE(failure->firstPort, 12100);
    QCOMPARE(failure->lastPort, 12109);
    QVERIFY2(failure->error.contains(QStringLiteral("port 12100")), qPrintable(failure->error));
    QCOMPARE(instance.deviceInfo.state().port, 0);
    QVERIFY(instance.network.state().initialized);
    QVERIFY(instance.ssdp.isStarted());
    const QByteArray log = m_log.take();
    QVERIFY2(log.contains("Server not started, this instance cannot receive: none of ports 12100-12109 is free "
                          "(HTTPS server: cannot listen on 0.0.0.0 port 12100: "),
             log.constData());
    QVERIFY(log.contains("ssdpProvider start device -> Device(ip: [10.99.0.1], port: 0,"));
    // The announcement arrives through the event loop, so it may come after init() has returned.
    // Checking the first one shows that no other port was announced before 0.
    QTRY_VERIFY(!announcedPorts.isEmpty());
    QCOMPARE(announcedPorts.first(), QStringLiteral("0"));

    // Peers still come in.
    instance.ssdp.updateDeviceWithRequest(peer(QStringLiteral("p")));
    QCOMPARE(instance.ssdp.state().size(), 1);

    // Once a port is free again, a later start gets it and forgets the failure.
    held.pop_back();
    // Only 12109 was released and 12100 to 12108 are still held, so the start has to try the range
    // to its very end.
    runTask(instance.server.startServer());
    QVERIFY(instance.server.state());
    QCOMPARE(instance.server.state()->port, 12109);
    QVERIFY(!instance.server.startFailure());
  }

  void watchFollowsAddressesAndConnectivity() {
    Instance instance;
    runTask(instance.network.init());
    instance.ssdp.updateDeviceWithRequest(peer(QStringLiteral("p")));
    // Created after init(), so the count starts at zero for the resets below.
    QSignalSpy changed(&instance.network, &NetworkInfoNotifier::changed);

    // Not initialised yet watches nothing; an added address changes nothing.
    instance.platform.interfaces[0].ipv4.append(QHostAddress(QStringLiteral("10.99.0.2")));
    runTask(instance.network.resetNetworkInfo());
    QCOMPARE(changed.count(), 0);

    // The cable is pulled: no connection. Discovery stops, the list stays.
    instance.platform.connectivity = Connectivity::none;
    runTask(instance.network.resetNetworkInfo());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(instance.network.state().connected, false);
    // Stopping may finish after resetNetworkInfo() returns, hence the retrying check.
    QTRY_VERIFY(!instance.ssdp.isStarted());
    QCOMPARE(instance.ssdp.state().size(), 1);
    QVERIFY(m_log.take().contains("networkInfo reset： false"));
    QCOMPARE(instance.deviceInfo.state().ip, QStringList{QStringLiteral("10.99.0.1")});

    // Back with another address only: the local device takes it and
    // discovery restarts with it.
    instance.platform.connectivity = Connectivity::ethernet;
    instance.platform.interfaces[0].ipv4 = {QHostAddress(QStringLiteral("10.99.0.1"))};
    runTask(instance.network.resetNetworkInfo());
    QCOMPARE(changed.count(), 2);
    QVERIFY(instance.network.state().connected);
    QVERIFY(instance.ssdp.isStarted());
    const QByteArray log = m_log.take();
    QVERIFY(log.contains("ssdpProvider start device -> Device(ip: [10.99.0.1]"));
    QVERIFY(log.contains("networkInfo reset： true"));

    // An address lost while connected restarts discovery as well.
    instance.platform.interfaces[0].ipv4 = {QHostAddress(QStringLiteral("10.99.0.3"))};
    runTask(instance.network.resetNetworkInfo());
    QCOMPARE(instance.deviceInfo.state().ip, QStringList{QStringLiteral("10.99.0.3")});
    QVERIFY(m_log.take().contains("deviceInfoProvider update devices Device(ip: [10.99.0.3]"));
  }

  void sleepPausesDiscovery() {
    Instance instance;
    runTask(instance.network.init());
    instance.ssdp.updateDeviceWithRequest(peer(QStringLiteral("p")));
    QVERIFY(instance.ssdp.isStarted());

    instance.sleep.set(true);
    // The list empties within set() itself, while the stop may take longer. A lost connection, by
    // contrast, keeps the list.
    QVERIFY(instance.ssdp.state().isEmpty());
    QTRY_VERIFY(!instance.ssdp.isStarted());
    // Asleep, a start does nothing.
    runTask(instance.ssdp.start());
    QVERIFY(!instance.ssdp.isStarted());

    instance.sleep.set(false);
    QTRY_VERIFY(instance.ssdp.isStarted());
  }

  void expiryCheckRunsWhileStarted() {
    QTemporaryDir dir;
    FakePlatform platform(dir.path());
    platform.addInterface(QStringLiteral("tv0"), {QStringLiteral("10.99.0.1")});
    AppGlobal global(platform);
    runTask(global.init());
    DeviceInfoNotifier deviceInfo(global);
    runTask(deviceInfo.initDevice());
    HttpClient probe(ClientConfig::probe());
    // Stands in for the clock and is captured by reference, so the test ages the peer without
    // waiting. It is declared before the notifier and so outlives it.
    qint64 now = 1000000;
    SSDPNotifier ssdp(deviceInfo, probe,
                      SSDPNotifierOptions{.platform = &platform,
                                          .announcer = SSDPTimings{100ms, 100ms, 10ms, 1900},
                                          .sweep = LoopDiscoveryTimings{60000ms, 12100},
                                          .checkAliveInterval = 20ms,
                                          .now = [&now] { return now; }});
    runTask(ssdp.start());
    ssdp.updateDeviceWithRequest(peer(QStringLiteral("p")));
    // The peer was added at 1000000, so its age is now 15999 ms and it must stay. One more
    // millisecond makes 16000, at which it expires.
    now += 15999;
    // Real time for several of the 20 ms checks to run, any of which would drop the peer if the
    // limit were lower.
    QTest::qWait(100);
    QCOMPARE(ssdp.state().size(), 1);
    now += 1;
    QTRY_COMPARE(ssdp.state().size(), 0);
    runTask(ssdp.stop());
  }
};

QTEST_GUILESS_MAIN(TestNetworkInfo)
#include "tst_ns_network_info.moc"
