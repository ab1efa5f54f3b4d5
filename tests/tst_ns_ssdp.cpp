/*
 * Drives SSDP objects over real multicast sockets and checks both the bytes they put on the wire
 * and the devices they report through the clients signal. Before a test, init() empties the log
 * and binds a Collector that records what reaches the group on tv0, while the Instance objects a
 * test makes record what their own SSDP publishes. A test starts instances, calls notify(),
 * search() or stop(), then polls those lists with QTRY macros, because delivery needs a running
 * event loop. Where nothing more may arrive, it waits a fixed time and compares again. cleanup()
 * stops the instances before it frees them and the collector.
 */
#include "config/utils.h"
#include "ssdp/ssdp.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/netns_guard.h"

#include <QDateTime>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QProcess>
#include <QTest>
#include <QUdpSocket>
#include <QUuid>

#include <algorithm>
#include <memory>

// The announcer on real sockets, inside the test's own network namespace:
// tv0 carries 10.99.0.1 and, added here, 10.99.0.2, so that two instances
// can each own an address.

Q_DECLARE_METATYPE(Device)

using namespace std::chrono_literals;

namespace {

const QString kGroup = QStringLiteral("239.255.255.250");
const QString kAddressA = QStringLiteral("10.99.0.1");
const QString kAddressB = QStringLiteral("10.99.0.2");
constexpr quint16 kPort = 1900;
// An upper bound, not a delay: the QTRY macros return as soon as their condition holds, so only a
// failing test waits this long.
constexpr int kWaitMs = 3000;

// Intervals short enough to see repeats, long enough not to flood.
const SSDPTimings kFast{100ms, 100ms, 10ms, kPort};
// Nothing repeats during a test: every datagram is one the test asked for.
const SSDPTimings kQuiet{3600s, 3600s, 10ms, kPort};

// Name and token both derive from `token`, so a receiver can tell which instance a device came
// from. With an empty address, ip holds one empty string and is not an empty list.
Device localDevice(const QString &token, const QString &address) {
  Device d;
  d.ip = {address};
  d.port = 12100;
  d.name = QStringLiteral("name of ") + token;
  d.deviceType = DeviceType::android;
  d.token = token;
  return d;
}

struct Heard {
  QByteArray data;
  QString sender;
  quint16 senderPort = 0;

  // Parses the raw bytes again on each call. Bytes that don't parse fall back to a default
  // SsdpDatagram, so a test may ask any recorded datagram for its type without checking it first.
  QString type() const { return parseDatagram(data).value_or(SsdpDatagram()).type(); }
  QString header(const QString &name) const { return parseDatagram(data).value_or(SsdpDatagram()).header(name); }
};

// Collects everything that reaches a socket.
struct Collector {
  std::unique_ptr<QUdpSocket> socket = std::make_unique<QUdpSocket>();
  QList<Heard> heard;

  // Call it after the socket is bound. The handler captures `this`, so the Collector must stay at
  // the same address from here on.
  void collect() {
    QObject::connect(socket.get(), &QUdpSocket::readyRead, socket.get(), [this] {
      // One readyRead can stand for several datagrams, and Qt may not signal again while some are
      // left unread, so the queue is drained each time.
      while (socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket->receiveDatagram();
        heard.append({datagram.data(), datagram.senderAddress().toString(),
                      static_cast<quint16>(datagram.senderPort())});
      }
    });
  }

  // Everything from `sender` of message type `type` ("" for any).
  QList<Heard> from(const QString &sender, const QString &type = QString()) const {
    // Keeps the order of arrival, which tests that compare whole sequences rely on. With an empty
    // type nothing is parsed, so malformed datagrams are returned too.
    QList<Heard> result;
    for (const Heard &h : heard) {
      if (h.sender == sender && (type.isEmpty() || h.type() == type))
        result.append(h);
    }
    return result;
  }
};

// One announcer with its own platform and the devices it published.
struct Instance {
  // Declared before ssdp and therefore destroyed after it: the announcer works on this object, and
  // tests still add interfaces to it between construction and start().
  std::unique_ptr<FakePlatform> platform = std::make_unique<FakePlatform>();
  std::unique_ptr<SSDP> ssdp;
  QList<Device> published;

  // An empty address leaves the platform without interfaces, for tests that add their own or want
  // none.
  Instance(const QString &token, const QString &address, SSDPTimings timings) {
    if (!address.isEmpty())
      platform->addInterface(QStringLiteral("tv0"), {address});
    ssdp = std::make_unique<SSDP>(localDevice(token, address), *platform, timings);
    // Captures `this`, so an Instance must not be moved or copied; instance() therefore creates it
    // in place behind a shared pointer.
    QObject::connect(ssdp.get(), &SSDP::clients, ssdp.get(), [this](const Device &d) { published.append(d); });
  }

  bool heardToken(const QString &token) const {
    return std::any_of(published.begin(), published.end(), [&](const Device &d) { return d.token == token; });
  }
};

// Counts lines that end with the message right after the " - " separator, so nothing may follow it
// on the same line: "ssdp stop" matches "... - ssdp stop" but not "... - ssdp stopped".
int countLines(const QByteArray &log, const QByteArray &message) {
  int count = 0;
  for (const QByteArray &line : log.split('\n')) {
    if (line.endsWith(" - " + message))
      ++count;
  }
  return count;
}

// Unlike countLines, lets anything follow the prefix, which suits error lines that go on with
// details of the failure.
bool containsLineStarting(const QByteArray &log, const QByteArray &prefix) {
  return log.contains(" - " + prefix);
}

} // namespace

class TestNsSsdp : public QObject {
  Q_OBJECT
  LogCapture m_log;
  std::unique_ptr<Collector> m_group;
  QList<std::shared_ptr<Instance>> m_instances;

  // Keeps a second owner in m_instances. QVERIFY and QCOMPARE return from the test on failure, and
  // cleanup() must still be able to stop the instance then.
  std::shared_ptr<Instance> instance(const QString &token, const QString &address, SSDPTimings timings = kQuiet) {
    auto made = std::make_shared<Instance>(token, address, timings);
    m_instances.append(made);
    return made;
  }

private Q_SLOTS:
  void initTestCase() {
    // Skipping here skips the whole class, and does so before the ip command below could change
    // the interfaces of the host.
    if (!inOwnNetworkNamespace())
      QSKIP("needs the network namespace of tests/run_in_netns.sh");
    qunsetenv(Utils::kInterfacesVariable);
    // A second address on tv0, so that each of two instances has one.
    QCOMPARE(QProcess::execute(QStringLiteral("ip"), {QStringLiteral("addr"), QStringLiteral("add"),
                                                      kAddressB + QStringLiteral("/24"), QStringLiteral("dev"),
                                                      QStringLiteral("tv0")}),
             0);
  }

  void init() {
    // Drops what earlier tests and their cleanup logged, so that line counts cover the current
    // test alone.
    m_log.take();
    // Hears the group on tv0 like any other responder on the port.
    m_group = std::make_unique<Collector>();
    // Sharing the port is needed because the instances listen on it as well. Binding to AnyIPv4
    // keeps sender addresses in plain dotted form, which from() compares as text.
    QVERIFY(m_group->socket->bind(QHostAddress(QHostAddress::AnyIPv4), kPort,
                                  QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint));
    // Naming the interface keeps the routing table from choosing where the group is joined.
    QVERIFY(m_group->socket->joinMulticastGroup(QHostAddress(kGroup),
                                                QNetworkInterface::interfaceFromName(QStringLiteral("tv0"))));
    m_group->collect();
  }

  // Runs after failed tests too, and calls stop() again on instances that a test has already
  // stopped or that never came up.
  void cleanup() {
    for (const auto &each : std::as_const(m_instances))
      runTask(each->ssdp->stop());
    m_instances.clear();
    m_group.reset();
  }

  // A announces itself before B is listening, so B can learn of token-a only from something A
  // sends later; hence the short intervals.
  void peersHearEachOtherButNotThemselves() {
    auto a = instance(QStringLiteral("token-a"), kAddressA, kFast);
    auto b = instance(QStringLiteral("token-b"), kAddressB, kFast);
    runTask(a->ssdp->start());
    runTask(b->ssdp->start());

    QTRY_VERIFY_WITH_TIMEOUT(a->heardToken(QStringLiteral("token-b")), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(b->heardToken(QStringLiteral("token-a")), kWaitMs);
    // Announcements repeat every interval; every one of them loops back to
    // its sender's listener too, and is never published there.
    QTRY_VERIFY_WITH_TIMEOUT(m_group->from(kAddressA, QStringLiteral("alive")).size() >= 3, kWaitMs);
    QVERIFY(!a->heardToken(QStringLiteral("token-a")));
    QVERIFY(!b->heardToken(QStringLiteral("token-b")));

    const Device &seen = a->published.first();
    QCOMPARE(seen.ip, QStringList{kAddressB});
    QCOMPARE(seen.port, 12100);
    QCOMPARE(seen.name, QStringLiteral("name of token-b"));
    QCOMPARE(seen.deviceType, DeviceType::android);
    QCOMPARE(seen.cacheControl, std::optional<qint64>(SSDP::kCacheControl));
    QVERIFY(seen.aliveDuration);
    // Despite its name, aliveDuration is checked as a point in time, in milliseconds since the
    // epoch, to within a minute of now.
    QVERIFY(qAbs(*seen.aliveDuration - QDateTime::currentMSecsSinceEpoch()) < 60000);
    QVERIFY(!seen.realIp);
    QCOMPARE(countLines(m_log.take(), "ssdp socket listen"), 0);
  }

  void exactDatagramsOnTheWire() {
    auto a = instance(QStringLiteral("token-a"), kAddressA);
    QVERIFY(!a->ssdp->isRunning());
    runTask(a->ssdp->start());
    QVERIFY(a->ssdp->isRunning());
    a->ssdp->search();
    runTask(a->ssdp->notify());
    // Three so far: the alive of start(), the search, and the alive of notify(). Nothing repeats
    // under kQuiet, so the count is exact, and stop() then adds the fourth.
    QTRY_COMPARE_WITH_TIMEOUT(m_group->from(kAddressA).size(), 3, kWaitMs);
    runTask(a->ssdp->stop());
    QVERIFY(!a->ssdp->isRunning());
    QTRY_COMPARE_WITH_TIMEOUT(m_group->from(kAddressA).size(), 4, kWaitMs);

    const QList<Heard> sent = m_group->from(kAddressA);
    const QList<SsdpMessageType> expected{SsdpMessageType::alive, SsdpMessageType::searchRequest,
                                          SsdpMessageType::alive, SsdpMessageType::byebye};
    QStringList duids;
    for (qsizetype i = 0; i < sent.size(); ++i) {
      const QString duid = sent[i].header(QStringLiteral("DUID"));
      QCOMPARE(QUuid::fromString(duid).version(), QUuid::Random);
      // The DUID is random, so the expected datagram is rebuilt with the one received; everything
      // else must match byte for byte.
      QCOMPARE(sent[i].data, buildDatagram(expected[i], a->ssdp->device(), SSDP::kCacheControl, duid));
      QCOMPARE(sent[i].senderPort, kPort);
      QVERIFY(!duids.contains(duid));
      duids.append(duid);
    }
    // Literal endings, because a change inside buildDatagram could alter both sides of the
    // comparison above alike.
    QVERIFY(sent[1].data.endsWith("]\r\n"));
    QVERIFY(sent[3].data.endsWith("\r\nDC: 15"));

    const QByteArray log = m_log.take();
    QCOMPARE(countLines(log, "ssdp start"), 1);
    // One start() and one stop() are expected to log this line twice but to close one socket,
    // which fits a start() that first stops whatever ran before.
    QCOMPARE(countLines(log, "ssdp stop"), 2);
    QCOMPARE(countLines(log, "ssdp socket closed"), 1);
  }

  void oneDatagramPerSendingSocket_data() {
    QTest::addColumn<QStringList>("interfaces"); // tv0 once per entry: "name=address,address"
    QTest::addColumn<QStringList>("senders");
    QTest::addColumn<int>("joinFailures");
    QTest::newRow("first address of an interface")
        << QStringList{QStringLiteral("tv0=10.99.0.1,10.99.0.2")} << QStringList{kAddressA} << 0;
    QTest::newRow("two interfaces") << QStringList{QStringLiteral("tv0=10.99.0.1"), QStringLiteral("tv0=10.99.0.2")}
                                    << QStringList{kAddressA, kAddressB} << 1;
    QTest::newRow("loopback and link-local left out")
        << QStringList{QStringLiteral("lo=127.0.0.1"), QStringLiteral("tv0=169.254.7.7,10.99.0.2")}
        << QStringList{kAddressB} << 0;
  }
  void oneDatagramPerSendingSocket() {
    QFETCH(QStringList, interfaces);
    QFETCH(QStringList, senders);
    QFETCH(int, joinFailures);
    auto a = instance(QStringLiteral("token-a"), QString());
    for (const QString &entry : interfaces) {
      const QStringList parts = entry.split(QLatin1Char('='));
      a->platform->addInterface(parts[0], parts[1].split(QLatin1Char(',')), parts[0] == QStringLiteral("lo"));
    }
    runTask(a->ssdp->start());
    QVERIFY(a->ssdp->isRunning());
    runTask(a->ssdp->notify());

    // The start's alive and the notify's, each once through every socket.
    QTRY_COMPARE_WITH_TIMEOUT(m_group->heard.size(), 2 * senders.size(), kWaitMs);
    // The expected count is already reached; the pause gives a surplus datagram time to show up
    // before the count is checked again.
    QTest::qWait(50);
    QCOMPARE(m_group->heard.size(), 2 * senders.size());
    // With senders A and B, heard is laid out as A, B, A, B, so round 1 begins at index 2. Within
    // a round the bytes, DUID included, must be the same from each socket.
    for (int round = 0; round < 2; ++round) {
      const QByteArray first = m_group->heard[round * senders.size()].data;
      for (qsizetype i = 0; i < senders.size(); ++i) {
        const Heard &h = m_group->heard[round * senders.size() + i];
        QCOMPARE(h.sender, senders[i]);
        QCOMPARE(h.data, first);
      }
    }
    // First and last belong to different rounds, so they must differ: each announcement gets a
    // DUID of its own.
    QVERIFY(m_group->heard.first().data != m_group->heard.last().data);
    // A listener joins once per interface: the same interface twice is refused.
    QCOMPARE(countLines(m_log.take(), "ssdp joinMulticast error:Address already in use"), joinFailures);
  }

  void searchIsAnsweredByPeers() {
    // Only the second interval is short: A repeats its search during the test but not its alive.
    auto a = instance(QStringLiteral("token-a"), kAddressA, SSDPTimings{3600s, 100ms, 10ms, kPort});
    auto b = instance(QStringLiteral("token-b"), kAddressB);
    runTask(b->ssdp->start());
    runTask(a->ssdp->start());
    // A started last, so B heard it; A heard nothing of B so far.
    QTRY_VERIFY_WITH_TIMEOUT(b->heardToken(QStringLiteral("token-a")), kWaitMs);
    QVERIFY(a->published.isEmpty());

    a->ssdp->search();
    QTRY_VERIFY_WITH_TIMEOUT(a->heardToken(QStringLiteral("token-b")), kWaitMs);
    QCOMPARE(a->published.first().ip, QStringList{kAddressB});
    QVERIFY(!a->heardToken(QStringLiteral("token-a")));
    // The search repeats every interval; B stays silent on the group.
    QTRY_VERIFY_WITH_TIMEOUT(m_group->from(kAddressA, QStringLiteral("search_request")).size() >= 3, kWaitMs);
    // The one datagram is the alive of B's start(); B's answers go to the searcher, not to the
    // group.
    QCOMPARE(m_group->from(kAddressB).size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(a->published.size() >= 3, kWaitMs);
    const qsizetype beforeBye = b->published.size();

    // A byebye is read and dropped: B publishes nothing for it.
    runTask(a->ssdp->stop());
    QTRY_COMPARE_WITH_TIMEOUT(m_group->from(kAddressA, QStringLiteral("byebye")).size(), 1, kWaitMs);
    // The collector has seen the byebye, but B reads it from its own socket and may need another
    // turn of the event loop.
    QTest::qWait(50);
    QCOMPARE(b->published.size(), beforeBye);
    // The search stopped with the rest.
    const qsizetype searches = m_group->from(kAddressA, QStringLiteral("search_request")).size();
    // Longer than two search intervals of 100 ms, so a timer that survived stop() would add to the
    // count.
    QTest::qWait(250);
    QCOMPARE(m_group->from(kAddressA, QStringLiteral("search_request")).size(), searches);
    QCOMPARE(countLines(m_log.take(), "ssdp socket listen"), 0);
  }

  // A raw searcher: answered to its own address and port, unless it
  // carries the instance's own token.
  void searchFromOwnTokenIsNotAnswered() {
    auto a = instance(QStringLiteral("token-a"), kAddressA);
    runTask(a->ssdp->start());

    Collector searcher;
    // Port 0 lets the system pick a free port, so an answer arriving here shows that replies go to
    // the source of the search and not to kPort.
    QVERIFY(searcher.socket->bind(QHostAddress(kAddressB), 0));
    searcher.socket->setMulticastInterface(QNetworkInterface::interfaceFromName(QStringLiteral("tv0")));
    searcher.collect();
    // Carries B's address, so the token and the name derived from it are what tie this search to
    // the instance.
    const QByteArray own = buildDatagram(SsdpMessageType::searchRequest, localDevice(QStringLiteral("token-a"), kAddressB),
                                         SSDP::kCacheControl, ssdp::newDuid());
    const QByteArray stranger = buildDatagram(SsdpMessageType::searchRequest,
                                              localDevice(QStringLiteral("stranger"), kAddressB),
                                              SSDP::kCacheControl, ssdp::newDuid());
    // Silence alone would prove little, so a stranger's search follows: its answer shows that the
    // listener was reading.
    QCOMPARE(searcher.socket->writeDatagram(own, QHostAddress(kGroup), kPort), own.size());
    QCOMPARE(searcher.socket->writeDatagram(stranger, QHostAddress(kGroup), kPort), stranger.size());

    QTRY_COMPARE_WITH_TIMEOUT(searcher.heard.size(), 1, kWaitMs);
    QTest::qWait(100);
    QCOMPARE(searcher.heard.size(), 1);
    const Heard &answer = searcher.heard.first();
    QCOMPARE(answer.sender, kAddressA);
    QCOMPARE(answer.senderPort, kPort);
    QCOMPARE(answer.data, buildDatagram(SsdpMessageType::searchResponse, a->ssdp->device(), SSDP::kCacheControl,
                                        answer.header(QStringLiteral("DUID"))));
    // Neither search publishes anything.
    QVERIFY(a->published.isEmpty());
  }

  // What arrives on the port goes through the parser: a malformed datagram
  // of ours is logged and dropped, a stranger's is ignored silently, and a
  // good one is published.
  void listenerParsesEveryDatagram() {
    auto a = instance(QStringLiteral("token-a"), kAddressA);
    runTask(a->ssdp->start());
    m_log.take();

    QUdpSocket sender;
    QVERIFY(sender.bind(QHostAddress(kAddressB), 0));
    sender.setMulticastInterface(QNetworkInterface::interfaceFromName(QStringLiteral("tv0")));
    Device peer = localDevice(QStringLiteral("peer"), kAddressB);
    QByteArray broken = buildDatagram(SsdpMessageType::alive, peer, SSDP::kCacheControl, ssdp::newDuid());
    broken.replace("DT: android", "DT: Windows");
    // The good datagram goes last: once its device is published, the three before it have been
    // handled and the log can be counted. Two of those three are expected to leave a line.
    const QList<QByteArray> datagrams{
        "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice", broken, QByteArray("\xff\xfe", 2),
        buildDatagram(SsdpMessageType::alive, peer, SSDP::kCacheControl, ssdp::newDuid())};
    for (const QByteArray &datagram : datagrams)
      QCOMPARE(sender.writeDatagram(datagram, QHostAddress(kGroup), kPort), datagram.size());

    QTRY_COMPARE_WITH_TIMEOUT(a->published.size(), 1, kWaitMs);
    QCOMPARE(a->published.first().token, QStringLiteral("peer"));
    QCOMPARE(countLines(m_log.take(), "ssdp socket listen"), 2);
    QVERIFY(a->ssdp->isRunning());
  }

  void startTwiceRestarts() {
    auto a = instance(QStringLiteral("token-a"), kAddressA);
    auto b = instance(QStringLiteral("token-b"), kAddressB);
    runTask(b->ssdp->start());
    runTask(a->ssdp->start());
    QTRY_COMPARE_WITH_TIMEOUT(b->published.size(), 1, kWaitMs);

    runTask(a->ssdp->start());
    QVERIFY(a->ssdp->isRunning());
    // One more device, not two: the byebye sent by the restart publishes nothing at B.
    QTRY_COMPARE_WITH_TIMEOUT(b->published.size(), 2, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_group->from(kAddressA).size(), 3, kWaitMs);
    QStringList types;
    for (const Heard &h : m_group->from(kAddressA))
      types.append(h.type());
    QCOMPARE(types, (QStringList{QStringLiteral("alive"), QStringLiteral("byebye"), QStringLiteral("alive")}));

    // The restarted instance still listens.
    runTask(b->ssdp->notify());
    QTRY_VERIFY_WITH_TIMEOUT(a->heardToken(QStringLiteral("token-b")), kWaitMs);

    const QByteArray log = m_log.take();
    // The log is shared by all instances: one start of B and two of A.
    QCOMPARE(countLines(log, "ssdp start"), 3);
    QVERIFY(!containsLineStarting(log, "ssdp start error"));
  }

  // Calls that overlap a start's wait: the latest one decides, and no
  // socket is bound twice.
  void overlappingCallsLastOneWins() {
    auto a = instance(QStringLiteral("token-a"), kAddressA);
    // A QCoro task runs at once up to its first suspension. Holding both tasks without waiting
    // lets the second start() begin while the first is still suspended.
    QCoro::Task<> first = a->ssdp->start();
    QCoro::Task<> second = a->ssdp->start();
    runTask(std::move(first));
    runTask(std::move(second));
    QVERIFY(a->ssdp->isRunning());
    runTask(a->ssdp->notify());
    // One alive from the start that won and one from notify(). A second announcing start or a
    // second bound socket would push the count above 2.
    QTRY_COMPARE_WITH_TIMEOUT(m_group->from(kAddressA).size(), 2, kWaitMs);
    QTest::qWait(50);
    QCOMPARE(m_group->from(kAddressA, QStringLiteral("alive")).size(), 2);

    QCoro::Task<> starting = a->ssdp->start();
    runTask(a->ssdp->stop());
    runTask(std::move(starting));
    QVERIFY(!a->ssdp->isRunning());
    QTest::qWait(50);
    // The two earlier alives plus one byebye; the start that was overtaken announces nothing.
    QCOMPARE(m_group->from(kAddressA).size(), 3); // the byebye of the stop
    QCOMPARE(m_group->from(kAddressA).last().type(), QStringLiteral("byebye"));
  }

  void noInterfacesSendNothing() {
    auto a = instance(QStringLiteral("token-a"), QString(), kFast);
    runTask(a->ssdp->start());
    QVERIFY(!a->ssdp->isRunning());
    runTask(a->ssdp->notify());
    a->ssdp->search();
    // Spans two of the 100 ms intervals of kFast, so a repeat timer left running would have fired
    // by now.
    QTest::qWait(250);
    runTask(a->ssdp->stop());
    QTest::qWait(50);
    QCOMPARE(m_group->heard.size(), 0);
    QVERIFY(!a->ssdp->isRunning());
    const QByteArray log = m_log.take();
    QVERIFY(!containsLineStarting(log, "ssdp start error"));
    QCOMPARE(countLines(log, "ssdp _sendData:"), 0);
  }

  // An address the machine does not have: both binds fail, start logs it
  // and returns.
  void bindFailureIsLogged() {
    auto a = instance(QStringLiteral("token-a"), QStringLiteral("10.99.0.77"));
    runTask(a->ssdp->start());
    QVERIFY(!a->ssdp->isRunning());
    const QByteArray log = m_log.take();
    QVERIFY2(containsLineStarting(log, "ssdp start error retry reusePort=false:"), log.constData());
    // Does not match the retry line checked above, where " retry" and not ":" follows "ssdp start
    // error", so the two checks need two separate log entries.
    QVERIFY2(containsLineStarting(log, "ssdp start error:"), log.constData());
    QCOMPARE(m_group->heard.size(), 0);
  }

  // A datagram too large for UDP fails on every socket in turn; the sockets
  // still work for the next one.
  void sendFailureMovesOn() {
    auto a = instance(QStringLiteral("token-a"), QString());
    a->platform->addInterface(QStringLiteral("tv0"), {kAddressA});
    a->platform->addInterface(QStringLiteral("tv0"), {kAddressB});
    // 70000 characters exceed the 65507 bytes of payload that a UDP datagram over IPv4 can carry.
    // Set before start(), so that its first alive already fails.
    a->ssdp->setDevice(localDevice(QStringLiteral("token-a"), kAddressA).copyWith({.name = QString(70000, QLatin1Char('n'))}));
    runTask(a->ssdp->start());
    QVERIFY(a->ssdp->isRunning());
    // One failed send for each of the two sockets: the first failure doesn't end the round, and
    // start() still leaves the instance running.
    QCOMPARE(countLines(m_log.take(), "ssdp _sendData:"), 2);

    a->ssdp->setDevice(localDevice(QStringLiteral("token-a"), kAddressA));
    runTask(a->ssdp->notify());
    QTRY_COMPARE_WITH_TIMEOUT(m_group->heard.size(), 2, kWaitMs);
    QCOMPARE(countLines(m_log.take(), "ssdp _sendData:"), 0);
  }
};

// Sockets and timers need an event loop but no display, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestNsSsdp)
#include "tst_ns_ssdp.moc"
