/*
 * Runs the start-up helpers against a fake platform: choosing a free port, listing the machine's
 * addresses, trimming version strings, keeping a device token and building the state that
 * describes this device. Tests that need stored data put a FakePlatform on a temporary folder,
 * build an AppGlobal on it and let runTask() finish init() before they ask for anything else. A
 * second AppGlobal on the same platform plays a restart. Ports, environment variables and the
 * captured log belong to the whole process, so a test has to release or reset what it uses.
 */
#include "config/app_global.h"
#include "config/utils.h"
#include "provider/device_info_notifier.h"
#include "provider/settings_notifier.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "utils/platform_check.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <memory>
#include <vector>

namespace {
// Holds ports from `first` up to (not including) `end` on 0.0.0.0.
std::vector<std::unique_ptr<QTcpServer>> holdPorts(int first, int end) {
  // The returned vector owns the servers: destroying it closes the sockets and frees the ports,
  // which safePort() relies on at the end of its inner scopes.
  std::vector<std::unique_ptr<QTcpServer>> held;
  for (int port = first; port < end; ++port) {
    auto server = std::make_unique<QTcpServer>();
    // A port in use elsewhere would make the results meaningless, so qFatal ends the whole program
    // and not just this test.
    if (!server->listen(QHostAddress(QStringLiteral("0.0.0.0")), static_cast<quint16>(port)))
      qFatal("port %d is taken by something else", port);
    held.push_back(std::move(server));
  }
  return held;
}
} // namespace

class TestCore : public QObject {
  Q_OBJECT
  LogCapture m_log;

private Q_SLOTS:
  // The calls mark out the range: the search moves upward from the given port and the last one it
  // tries is 12109. Starting at 12110 therefore gives nothing.
  void safePort() {
    QCOMPARE(Utils::getSafePort(12110), std::nullopt);
    {
      // `end` is exclusive, so this holds 12100 alone and the search has to move on by one.
      auto held = holdPorts(12100, 12101);
      QCOMPARE(Utils::getSafePort(12100), std::optional<int>(12101));
    }
    {
      // All ten ports from 12100 to 12109 are held, which leaves the search without a candidate.
      auto held = holdPorts(12100, 12110);
      QCOMPARE(Utils::getSafePort(12100), std::nullopt);
    }
    // Both scopes have closed their servers by now, so the first port is free again.
    QCOMPARE(Utils::getSafePort(12100), std::optional<int>(12100));
  }

  // Despite its name the function returns the first three dotted parts of an address as text, not
  // a mask. Shorter input comes back unchanged.
  void subNetMask_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("expected");
    QTest::newRow("address") << "192.168.1.23" << "192.168.1";
    QTest::newRow("three parts") << "10.0.0" << "10.0.0";
    QTest::newRow("two parts") << "10.0" << "10.0";
    QTest::newRow("empty") << "" << "";
  }
  void subNetMask() {
    QFETCH(QString, address);
    QFETCH(QString, expected);
    // The leading :: is needed because this slot has the same name and would hide the free
    // function.
    QCOMPARE(::subNetMask(address), expected);
  }

  void currentIp() {
    FakePlatform platform;
    QCOMPARE(Utils::getCurrentIp(platform), QStringList{});
    platform.addInterface(QStringLiteral("lo"), {QStringLiteral("127.0.0.1")}, true);
    platform.addInterface(QStringLiteral("eth0"), {QStringLiteral("192.168.1.20"), QStringLiteral("169.254.3.4")});
    platform.addInterface(QStringLiteral("eth1"), {QStringLiteral("10.0.0.5"), QStringLiteral("192.168.1.20")});
    QCOMPARE(Utils::getCurrentIp(platform), (QStringList{QStringLiteral("192.168.1.20"), QStringLiteral("10.0.0.5")}));

    // Only the named interfaces count; names are trimmed, unknown ones ignored.
    qputenv(Utils::kInterfacesVariable, " eth1 ,wlan9");
    QCOMPARE(Utils::getCurrentIp(platform), (QStringList{QStringLiteral("10.0.0.5"), QStringLiteral("192.168.1.20")}));
    const auto interfaces = Utils::getCurrentInterfaces(platform);
    QCOMPARE(interfaces.size(), 1);
    QCOMPARE(interfaces[0].name, QStringLiteral("eth1"));
    // A variable that is set but empty means no filter: eth0 and eth1 both return, while lo stays
    // out, which makes two.
    qputenv(Utils::kInterfacesVariable, "");
    QCOMPARE(Utils::getCurrentInterfaces(platform).size(), 2);
    // The variable would otherwise go on filtering interfaces in the tests that follow.
    qunsetenv(Utils::kInterfacesVariable);
  }

  void platformChecks() {
    QVERIFY(checkPlatformIsDesktop());
    QVERIFY(!checkPlatformWithGallery());
    QVERIFY(checkPlatform({currentPlatform()}));
    // An empty set of platforms matches none; it does not mean "any platform".
    QVERIFY(!checkPlatform({}));
  }

  void version() {
    // The plus sign and the build number after it are cut off; text without a plus sign passes
    // unchanged.
    QCOMPARE(AppGlobal::versionOf(QStringLiteral("1.1.1+53")), QStringLiteral("1.1.1"));
    QCOMPARE(AppGlobal::versionOf(QStringLiteral("2.0.0")), QStringLiteral("2.0.0"));
    QCOMPARE(AppGlobal::versionOf(QString()), QString());
    QTemporaryDir dir;
    FakePlatform platform(dir.path());
    AppGlobal global(platform);
    runTask(global.init());
    QCOMPARE(global.appVersion(), QStringLiteral("1.1.1"));
    QCOMPARE(global.computerName(), QStringLiteral("test-host"));
  }

  void wifiAtStart() {
    QTemporaryDir dir;
    FakePlatform platform(dir.path());
    platform.connectivity = Connectivity::wifi;
    AppGlobal global(platform);
    runTask(global.init());
    // The flag may settle after init() has returned, so this polls with the event loop running
    // instead of checking once.
    QTRY_VERIFY(global.wifiAtStart());
  }

  void deviceToken() {
    QTemporaryDir dir;
    FakePlatform platform(dir.path());
    AppGlobal global(platform);
    runTask(global.init());

    // No identifier service: a UUID, kept across calls and restarts.
    const QString token = runTask(global.cacheHelper().getDeviceToken());
    QVERIFY(!QUuid::fromString(token).isNull());
    QCOMPARE(QUuid::fromString(token).version(), QUuid::Random);
    QCOMPARE(runTask(global.cacheHelper().getDeviceToken()), token);
    // The new object shares nothing with the first but the platform and its folder, so an equal
    // token must have come from storage.
    AppGlobal restarted(platform);
    runTask(restarted.init());
    QCOMPARE(runTask(restarted.cacheHelper().getDeviceToken()), token);

    // A stored value is returned as it is, whatever its form.
    global.preferences().setString(QStringLiteral("device_token"), QStringLiteral("anything at all"));
    QCOMPARE(runTask(global.cacheHelper().getDeviceToken()), QStringLiteral("anything at all"));
  }

  // A machine identifier is not used as it stands: the token is its SHA-256 digest in 64
  // lower-case hex digits.
  void deviceTokenFromMachineId() {
    QTemporaryDir dir;
    FakePlatform platform(dir.path());
    platform.machineIdentifier = QStringLiteral("abc");
    AppGlobal global(platform);
    runTask(global.init());
    // SHA-256 of "abc".
    QCOMPARE(runTask(global.cacheHelper().getDeviceToken()),
             QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

    // A fresh folder rules out a token stored by the first half, which would be returned as it is.
    QTemporaryDir other;
    FakePlatform emptyId(other.path());
    // The identifier is present but empty here. Hashing it would give the same token to every
    // machine in that state, so a random UUID is expected.
    emptyId.machineIdentifier = QString();
    AppGlobal second(emptyId);
    runTask(second.init());
    QVERIFY(!QUuid::fromString(runTask(second.cacheHelper().getDeviceToken())).isNull());
  }

  // Interface addresses and the wifi address are merged without duplicates and sorted. The name is
  // the host name or, if that is empty, the first address of the sorted list.
  void initDevice_data() {
    QTest::addColumn<QStringList>("interfaceIps");
    QTest::addColumn<QString>("wifi");
    QTest::addColumn<bool>("wifiFails");
    QTest::addColumn<QString>("hostName");
    QTest::addColumn<QStringList>("expectedIps");
    QTest::addColumn<QString>("expectedName");
    QTest::newRow("sorted as text") << QStringList{"192.168.1.20", "192.168.1.100", "10.0.0.5"} << "" << false
                                    << "pc" << QStringList{"10.0.0.5", "192.168.1.100", "192.168.1.20"} << "pc";
    QTest::newRow("wifi listed once") << QStringList{"192.168.1.20"} << "192.168.1.20" << false << "pc"
                                      << QStringList{"192.168.1.20"} << "pc";
    QTest::newRow("wifi added") << QStringList{"192.168.1.20"} << "10.1.1.1" << false << "pc"
                                << QStringList{"10.1.1.1", "192.168.1.20"} << "pc";
    // A failing wifi lookup costs nothing but that address; the interface addresses still count.
    QTest::newRow("wifi fails") << QStringList{"192.168.1.20"} << "" << true << "pc"
                                << QStringList{"192.168.1.20"} << "pc";
    QTest::newRow("no addresses, no name") << QStringList{} << "" << false << "" << QStringList{"0.0.0.0"}
                                           << "0.0.0.0";
    QTest::newRow("no name") << QStringList{"10.0.0.9", "10.0.0.10"} << "" << false << ""
                             << QStringList{"10.0.0.10", "10.0.0.9"} << "10.0.0.10";
  }
  void initDevice() {
    QFETCH(QStringList, interfaceIps);
    QFETCH(QString, wifi);
    QFETCH(bool, wifiFails);
    QFETCH(QString, hostName);
    QFETCH(QStringList, expectedIps);
    QFETCH(QString, expectedName);

    QTemporaryDir dir;
    FakePlatform platform(dir.path());
    platform.addInterface(QStringLiteral("eth0"), interfaceIps);
    // An empty column leaves the fake's default in place, which differs from reporting an empty
    // address.
    if (!wifi.isEmpty())
      platform.wifiAddress = wifi;
    platform.wifiFails = wifiFails;
    platform.hostName = hostName;
    AppGlobal global(platform);
    runTask(global.init());

    DeviceInfoNotifier notifier(global);
    QCOMPARE(notifier.state().port, 12100);
    QVERIFY(notifier.state().token.isEmpty());
    // The spy is in place before the call, so it shows that filling in all the fields sends a
    // single signal.
    QSignalSpy changed(&notifier, &DeviceInfoNotifier::changed);
    const Device device = runTask(notifier.initDevice());
    QCOMPARE(device.ip, expectedIps);
    QCOMPARE(device.name, expectedName);
    QCOMPARE(device.deviceType, DeviceInfoNotifier::localDeviceType());
    QCOMPARE(device.token, runTask(global.cacheHelper().getDeviceToken()));
    QVERIFY(!device.aliveDuration && !device.cacheControl && !device.realIp);
    QCOMPARE(notifier.state(), device);
    QCOMPARE(changed.count(), 1);

    const QByteArray text = m_log.take();
    QVERIFY(text.contains("deviceInfoProvider init ip [" + expectedIps.join(QStringLiteral(", ")).toUtf8() + "]"));
    QVERIFY(text.contains("deviceInfoProvider init devices " + device.toString().toUtf8()));
    // Comparing with wifiFails checks both directions. It needs take() to empty the log, or the
    // message of the "wifi fails" row would show up in later rows.
    QCOMPARE(text.contains("Failed to get wifi IP"), wifiFails);

    notifier.updateDeviceWithNetwork({QStringLiteral("172.16.0.2"), QStringLiteral("10.0.0.1")});
    QCOMPARE(notifier.state().ip, (QStringList{QStringLiteral("172.16.0.2"), QStringLiteral("10.0.0.1")}));
    QCOMPARE(notifier.state().name, device.name);
    QCOMPARE(changed.count(), 2);
  }

  void localDeviceType() {
#if defined(Q_OS_WIN)
    QCOMPARE(DeviceInfoNotifier::localDeviceType(), DeviceType::windows);
#elif defined(Q_OS_MACOS)
    QCOMPARE(DeviceInfoNotifier::localDeviceType(), DeviceType::macOS);
#else
    // Linux ends up here as well: platforms other than Windows and macOS report unknown.
    QCOMPARE(DeviceInfoNotifier::localDeviceType(), DeviceType::unknown);
#endif
  }

  void destinationDir() {
    FakePlatform platform;
    platform.downloads = QStringLiteral("C:\\Users\\someone\\Downloads");
    // Backslashes are turned into forward slashes, the form Qt uses for paths on every platform.
    QCOMPARE(runTask(getDestinationDir(platform)), QStringLiteral("C:/Users/someone/Downloads"));
    QCOMPARE(runTask(getDestinationDir(platform)), QStringLiteral("C:/Users/someone/Downloads"));
    platform.downloads.reset();
    // Two earlier calls succeeded and this one still throws, so the folder is looked up anew each
    // time. The exception passes through runTask() to the caller.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, runTask(getDestinationDir(platform)));

    SettingsNotifier settings;
    QCOMPARE(settings.state(), Settings{});
  }
};

QTEST_GUILESS_MAIN(TestCore)
#include "tst_core.moc"
