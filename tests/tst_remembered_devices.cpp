// Devices added by their address: what the preferences keep of them, how an
// address is asked (the server's ports in turn, or the one named), and how a
// remembered device joins and leaves the registry. Peers are fakes on
// 127.0.0.1; the clock of the registry is the test's.
#include "config/app_global.h"
#include "config/preferences_store.h"
#include "net/http_client.h"
#include "provider/device_info_notifier.h"
#include "provider/remembered_devices_notifier.h"
#include "provider/sleep_notifier.h"
#include "provider/ssdp_notifier.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"
#include "support/fake_receiver.h"
#include "support/log_capture.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// A port nothing listens on: asking it is refused at once.
quint16 closedPort() {
  QTcpServer probe;
  // Port 0 lets the system choose a free one. The listener closes when probe goes out of scope on
  // return, which is what makes the port refuse.
  probe.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
  return probe.serverPort();
}

// Writes the entries just as given, without going through toStored, so a test can put text in the
// preferences that is not a usable address.
QString storedList(const QStringList &items) {
  ordered_json list = ordered_json::array();
  for (const QString &item : items)
    list.push_back(toStd(item));
  return fromStd(list.dump());
}

} // namespace

// Each test gets its own platform folder, preferences, registry and fake peer from init(). The
// notifier under test refers to the registry, the device info and the client it is given, so it is
// destroyed before the registry and the client, and a test that replaces the registry has to
// rebuild the notifier too.
class TestRememberedDevices : public QObject {
  Q_OBJECT
  LogCapture m_log;
  QTemporaryDir m_dir;
  std::unique_ptr<FakePlatform> m_platform;
  std::unique_ptr<AppGlobal> m_global;
  std::unique_ptr<DeviceInfoNotifier> m_deviceInfo;
  std::unique_ptr<HttpClient> m_probe;
  std::unique_ptr<SSDPNotifier> m_ssdp;
  std::unique_ptr<PreferencesStore> m_preferences;
  std::unique_ptr<FakeReceiver> m_peer;
  std::unique_ptr<RememberedDevicesNotifier> m_remembered;
  // Milliseconds, moved forward by hand. The registry reads it through a lambda, so a change
  // counts at once, while the notifier's rounds still run on real time.
  qint64 m_now = 1'700'000'000'000;
  int m_run = 0;

  // A notifier asking `ports` when an address names none.
  std::unique_ptr<RememberedDevicesNotifier> make(QList<int> ports, std::chrono::milliseconds interval = {}) {
    RememberedDevicesOptions options{.ports = std::move(ports)};
    if (interval.count() > 0)
      options.askInterval = interval;
    // The store is looked up at each call, whereas the registry, device info and client are bound
    // to the objects that exist now.
    return std::make_unique<RememberedDevicesNotifier>([this]() -> PreferencesStore & { return *m_preferences; },
                                                       *m_ssdp, *m_deviceInfo, *m_probe, options);
  }

  // The pointer leads into the registry's own list, so it is good only until that list changes;
  // null means no device has the token.
  const Device *listed(const QString &token) const {
    for (const Device &d : m_ssdp->state()) {
      if (d.token == token)
        return &d;
    }
    return nullptr;
  }

  QString stored() const { return m_preferences->getString(QLatin1String(RememberedDevicesNotifier::kPreferencesKey)); }

private Q_SLOTS:
  void init() {
    m_platform = std::make_unique<FakePlatform>(m_dir.path() + QStringLiteral("/run") + QString::number(++m_run));
    m_global = std::make_unique<AppGlobal>(*m_platform);
    runTask(m_global->init());
    m_deviceInfo = std::make_unique<DeviceInfoNotifier>(*m_global);
    runTask(m_deviceInfo->initDevice());
    m_probe = std::make_unique<HttpClient>(ClientConfig::probe());
    m_ssdp =
        std::make_unique<SSDPNotifier>(*m_deviceInfo, *m_probe, SSDPNotifierOptions{.now = [this] { return m_now; }});
    m_preferences = std::make_unique<PreferencesStore>(m_platform->config + QStringLiteral("/preferences.ini"));
    m_peer = std::make_unique<FakeReceiver>();
    m_peer->script().info = InfoDto{QStringLiteral("host2"), QStringLiteral("host2-token"), DeviceType::windows};
    // Two refusing ports come before the peer's, so an address without a port is answered only if
    // the ports are tried in turn up to the third.
    m_remembered = make({closedPort(), closedPort(), m_peer->port()});
  }
  void cleanup() {
    m_remembered.reset();
    m_peer.reset();
    m_ssdp.reset();
    m_probe.reset();
    m_log.take();
  }

  // --- what the preferences hold ---

  void storedForm_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QStringList>("read");
    QTest::newRow("nothing") << QString() << QStringList{};
    QTest::newRow("addresses and names") << storedList({"10.2.0.1", "Host2.LAN:12101", "pc-1"})
                                         << QStringList{"10.2.0.1", "host2.lan:12101", "pc-1"};
    // An explicit port makes a separate entry even for the same host, because naming a port limits
    // the asking to that one.
    QTest::newRow("a port kept only when given")
        << storedList({"10.2.0.1:12100", "10.2.0.1"}) << QStringList{"10.2.0.1:12100", "10.2.0.1"};
    // Trimming and case folding come before the comparison, so all three spellings become one
    // entry.
    QTest::newRow("repeats once") << storedList({"host2", "HOST2", " host2 "}) << QStringList{"host2"};
    // Of eight entries one survives. A scheme, a path, a user part, an IPv6 form, port 0, empty
    // text and an octet above 255 each cost only their own entry, not the whole list.
    QTest::newRow("what is not an address is left out")
        << storedList({"https://10.2.0.1", "10.2.0.1/api", "me@host2", "::1", "host2:0", "", "10.2.0.300", "ok"})
        << QStringList{"ok"};
    QTest::newRow("not strings") << QStringLiteral(R"(["a", 5, null, {"b":1}, ["c"], "d"])") << QStringList{"a", "d"};
    QTest::newRow("not a list") << QStringLiteral(R"({"host2": true})") << QStringList{};
    QTest::newRow("not JSON") << QStringLiteral("host2,host3") << QStringList{};
    QTest::newRow("too long to read") << storedList({QString(70000, QLatin1Char('a'))}) << QStringList{};
  }
  void storedForm() {
    QFETCH(QString, stored);
    QFETCH(QStringList, read);
    QCOMPARE(RememberedDevicesNotifier::fromStored(stored), read);
    // What is written reads back the same.
    QCOMPARE(RememberedDevicesNotifier::fromStored(RememberedDevicesNotifier::toStored(read)), read);
  }

  void atMostSoManyAreKept() {
    QStringList many;
    // The hundred addresses must outnumber kMaxEntries for the cut to show. The first ones are
    // kept, and a list passed to toStored too long reads back cut in the same place.
    for (int i = 1; i <= 100; ++i)
      many.append(QStringLiteral("10.2.0.%1").arg(i));
    const QStringList read = RememberedDevicesNotifier::fromStored(storedList(many));
    QCOMPARE(read.size(), RememberedDevicesNotifier::kMaxEntries);
    QCOMPARE(read, many.mid(0, RememberedDevicesNotifier::kMaxEntries));
    QCOMPARE(RememberedDevicesNotifier::fromStored(RememberedDevicesNotifier::toStored(many)), read);
  }

  // --- adding ---

  void addAsksTheServerPortsInTurnAndListsAtOnce() {
    // Attached before add() runs, or signals sent during it would be missed.
    QSignalSpy changed(m_remembered.get(), &RememberedDevicesNotifier::changed);
    const auto result = runTask(m_remembered->add(QStringLiteral(" 127.0.0.1 ")));
    QVERIFY(result.invalid.isEmpty());
    QVERIFY(result.device);
    QCOMPARE(result.device->name, QStringLiteral("host2"));
    QCOMPARE(result.device->port, int(m_peer->port()));

    // In the registry without waiting for discovery, with its address proved.
    const Device *device = listed(QStringLiteral("host2-token"));
    QVERIFY(device);
    QCOMPARE(device->realIp, std::optional<QString>(QStringLiteral("127.0.0.1")));
    QCOMPARE(device->port, int(m_peer->port()));
    QVERIFY(m_ssdp->isConfirmed(QStringLiteral("host2-token")));
    // The own token goes along, so that an own server is not taken for a peer.
    QCOMPARE(m_peer->script().infoDeviceTokens, QStringList{m_deviceInfo->state().token});

    // The entry is the trimmed text as given, without the port that was found to answer.
    QCOMPARE(m_remembered->state(), QStringList{"127.0.0.1"});
    QCOMPARE(RememberedDevicesNotifier::fromStored(stored()), QStringList{"127.0.0.1"});
    QCOMPARE(m_remembered->addressOf(QStringLiteral("host2-token")), QStringLiteral("127.0.0.1"));
    QVERIFY(!changed.isEmpty());

    // Adding it again keeps one entry.
    QVERIFY(runTask(m_remembered->add(QStringLiteral("127.0.0.1"))).device);
    QCOMPARE(m_remembered->state(), QStringList{"127.0.0.1"});
  }

  void aNamedPortIsTheOnlyOneAsked() {
    const QString closed = QStringLiteral("127.0.0.1:%1").arg(closedPort());
    // The peer is among the default ports and would answer, so zero calls show that a named port
    // rules out falling back to the others.
    QVERIFY(!runTask(m_remembered->add(closed)).device);
    QCOMPARE(m_peer->script().infoCalls, 0);

    const QString open = QStringLiteral("127.0.0.1:%1").arg(m_peer->port());
    QVERIFY(runTask(m_remembered->add(open)).device);
    QCOMPARE(m_remembered->state(), QStringList{open});
  }

  void nothingIsRememberedWithoutATosslyAnswer_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("infoStatus");
    // Two values are codes that the slot translates: empty stands for this device's own token,
    // known only at run time, and a dash for an answer whose token is empty.
    QTest::addColumn<QString>("answerToken");
    QTest::addColumn<bool>("invalid");
    QTest::newRow("refused") << "127.0.0.1" << 404 << "host2-token" << false;
    QTest::newRow("answers as this device") << "127.0.0.1" << 200 << "" << false;
    QTest::newRow("answers with an empty token") << "127.0.0.1" << 200 << "-" << false;
    QTest::newRow("a scheme") << "https://127.0.0.1" << 200 << "host2-token" << true;
    QTest::newRow("a path") << "127.0.0.1/api/zephyn/v1/info" << 200 << "host2-token" << true;
    QTest::newRow("a user") << "me@127.0.0.1" << 200 << "host2-token" << true;
    QTest::newRow("nothing") << "  " << 200 << "host2-token" << true;
  }
  void nothingIsRememberedWithoutATosslyAnswer() {
    QFETCH(QString, text);
    QFETCH(int, infoStatus);
    QFETCH(QString, answerToken);
    QFETCH(bool, invalid);
    m_peer->script().infoStatus = infoStatus;
    m_peer->script().info.token = answerToken.isEmpty()                ? m_deviceInfo->state().token
                                  : answerToken == QStringLiteral("-") ? QString()
                                                                       : answerToken;
    const auto result = runTask(m_remembered->add(text));
    QVERIFY(!result.device);
    // The invalid text is filled only when the input is not an address; a peer that refuses or
    // gives a useless token leaves it empty. Bad input is turned down before any request goes out.
    QCOMPARE(!result.invalid.isEmpty(), invalid);
    if (invalid)
      QCOMPARE(m_peer->script().infoCalls, 0);
    QVERIFY(m_remembered->state().isEmpty());
    QVERIFY(stored().isEmpty());
    QVERIFY(m_ssdp->state().isEmpty());
  }

  // --- asking again ---

  void aRememberedDeviceIsListedWhileItAnswers() {
    QVERIFY(runTask(m_remembered->add(QStringLiteral("127.0.0.1"))).device);
    // A new start: the list comes from the preferences, the device from its answer.
    m_remembered.reset();
    // The notifier was dropped first because it refers to the registry replaced here. The new
    // registry knows no devices, so the address survives only in the preferences.
    m_ssdp =
        std::make_unique<SSDPNotifier>(*m_deviceInfo, *m_probe, SSDPNotifierOptions{.now = [this] { return m_now; }});
    m_remembered = make({closedPort(), m_peer->port()}, std::chrono::milliseconds(20));
    m_remembered->load();
    QCOMPARE(m_remembered->state(), QStringList{"127.0.0.1"});
    QVERIFY(m_ssdp->state().isEmpty());
    m_remembered->start();
    QTRY_VERIFY(listed(QStringLiteral("host2-token")));
    QTRY_COMPARE(m_remembered->addressOf(QStringLiteral("host2-token")), QStringLiteral("127.0.0.1"));

    // Each answer is a sign of life: past the registry's expiry it stays.
    const int calls = m_peer->script().infoCalls;
    // After both steps of 12 s the first answer is 24 s old, but one taken in between them is only
    // 12 s old. Waiting for two calls rather than one gives the first answer time to arrive.
    m_now += 12'000;
    QTRY_VERIFY(m_peer->script().infoCalls > calls + 1);
    m_now += 12'000;
    m_ssdp->checkAlive();
    QVERIFY(listed(QStringLiteral("host2-token")));

    // It stops answering: it leaves the way any silent peer does.
    m_peer->script().infoStatus = 404;
    const int silentFrom = m_peer->script().infoCalls;
    QTRY_VERIFY(m_peer->script().infoCalls > silentFrom + 1);
    // At least 17 s have now passed since the last good answer. The calls in between got a 404,
    // which does not count as a sign of life.
    m_now += 17'000;
    m_ssdp->checkAlive();
    QVERIFY(!listed(QStringLiteral("host2-token")));
    QCOMPARE(m_remembered->addressOf(QStringLiteral("host2-token")), QString());
    // Still remembered: it comes back when it answers again.
    QCOMPARE(m_remembered->state(), QStringList{"127.0.0.1"});
    m_peer->script().infoStatus = 200;
    QTRY_VERIFY(listed(QStringLiteral("host2-token")));
  }

  // Hidden in the tray no round asks anything, so none is timed; showing
  // the window again asks at once.
  void noRoundIsTimedWhileAsleep() {
    // m_remembered only puts the address in the shared preferences and is not started, so the
    // later calls come from the second notifier.
    QVERIFY(runTask(m_remembered->add(QStringLiteral("127.0.0.1"))).device);
    // Declared before the notifier that is given a pointer to it, so that it is destroyed after
    // it.
    SleepNotifier sleep;
    RememberedDevicesOptions options{.ports = {m_peer->port()}, .sleep = &sleep};
    options.askInterval = std::chrono::milliseconds(20);
    auto remembered = std::make_unique<RememberedDevicesNotifier>(
        [this]() -> PreferencesStore & { return *m_preferences; }, *m_ssdp, *m_deviceInfo, *m_probe, options);
    remembered->start();
    QVERIFY(remembered->roundDue());
    // The addition already asked the peer once, so a second call shows that a round has run.
    QTRY_VERIFY(m_peer->script().infoCalls >= 2);

    sleep.set(true);
    // Sleep pauses the timing without stopping the notifier, which is why waking can resume it
    // without another start().
    QVERIFY(remembered->isStarted());
    QVERIFY(!remembered->roundDue());
    const int asleepFrom = m_peer->script().infoCalls;
    sleep.set(false);
    QVERIFY(remembered->roundDue());
    QTRY_VERIFY(m_peer->script().infoCalls > asleepFrom);

    // Stopped, waking starts nothing.
    remembered->stop();
    sleep.set(true);
    sleep.set(false);
    QVERIFY(!remembered->roundDue());
  }

  void anotherInstanceSeesAnAddition() {
    // The window and `tossly serve` share the preferences: a round reads them again.
    auto other = make({m_peer->port()}, std::chrono::milliseconds(20));
    // Started while the stored list is still empty, so the address can reach it only through a
    // later read of the preferences.
    other->start();
    QVERIFY(runTask(m_remembered->add(QStringLiteral("127.0.0.1"))).device);
    QTRY_COMPARE(other->state(), QStringList{"127.0.0.1"});
    QTRY_COMPARE(other->addressOf(QStringLiteral("host2-token")), QStringLiteral("127.0.0.1"));
  }

  void aBadStoredListIsToldOfOnce() {
    m_log.take();
    m_preferences->setString(QLatin1String(RememberedDevicesNotifier::kPreferencesKey),
                             storedList({"https://10.2.0.1", "127.0.0.1"}));
    m_remembered = make({m_peer->port()}, std::chrono::milliseconds(20));
    m_remembered->start();
    // With one port and one usable address a round makes one call, so three calls stand for
    // repeated rounds over the same bad list. It is still reported once, and its good entry is
    // used.
    QTRY_VERIFY(m_peer->script().infoCalls >= 3);
    QCOMPARE(m_remembered->state(), QStringList{"127.0.0.1"});
    QCOMPARE(m_log.take().count("remembered devices are not addresses"), 1);
  }

  // --- forgetting ---

  void forgettingTakesTheDeviceOffTheList_data() {
    QTest::addColumn<QString>("forget");
    QTest::addColumn<bool>("forgotten");
    QTest::newRow("the host") << "127.0.0.1" << true;
    QTest::newRow("the host, as typed") << " 127.0.0.1 " << true;
    QTest::newRow("another port") << "127.0.0.1:1" << false;
    QTest::newRow("another host") << "127.0.0.2" << false;
    QTest::newRow("not an address") << "https://127.0.0.1" << false;
  }
  void forgettingTakesTheDeviceOffTheList() {
    QFETCH(QString, forget);
    QFETCH(bool, forgotten);
    QVERIFY(runTask(m_remembered->add(QStringLiteral("127.0.0.1"))).device);
    QCOMPARE(m_remembered->forget(forget), forgotten);
    // Four places must agree after the call: the list in memory, the preferences, the registry and
    // the address kept for the token. When nothing matched, the device stays in all four.
    QCOMPARE(m_remembered->state().isEmpty(), forgotten);
    QCOMPARE(RememberedDevicesNotifier::fromStored(stored()).isEmpty(), forgotten);
    QCOMPARE(listed(QStringLiteral("host2-token")) == nullptr, forgotten);
    QCOMPARE(m_remembered->addressOf(QStringLiteral("host2-token")).isEmpty(), forgotten);
  }
};

QTEST_GUILESS_MAIN(TestRememberedDevices)
#include "tst_remembered_devices.moc"
