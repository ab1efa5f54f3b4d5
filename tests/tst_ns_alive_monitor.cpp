/*
 * Runs liveness links over real TCP sockets on loopback, giving each simulated peer its own
 * 127.0.0.x address and the same port. The tests build up in layers: the listener alone, one
 * outgoing link, then the notifier that makes and drops links as registry entries come and go. An
 * announcement enters the registry, a confirmed address starts a connection, and when an
 * established link is lost an HTTP ping decides whether the entry stays. Connections finish on the
 * event loop, so expected results are waited for with a time limit, and a short settling wait
 * comes before many of the checks that nothing more happened. The registry reads its time from the
 * fixture, which lets entries expire without real waiting.
 */
#include "config/app_global.h"
#include "net/http_client.h"
#include "net/http_router.h"
#include "net/https_server.h"
#include "net/security_context.h"
#include "provider/alive_monitor_notifier.h"
#include "provider/alive_server_notifier.h"
#include "provider/device_info_notifier.h"
#include "provider/ssdp_notifier.h"
#include "ssdp/alive_monitor.h"
#include "ssdp/alive_monitor_server.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/netns_guard.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// An upper limit for waits that end as soon as their condition holds, so a generous value costs
// time only when a test fails.
constexpr int kWaitMs = 5000;
// Long enough for a stray queued event or a second connection to show up.
constexpr int kSettleMs = 100;
// The HTTP port of entries whose routes are never asked.
constexpr int kRoutesPort = 12100;
// Past the 16 s after which the registry drops a silent entry.
constexpr qint64 kPastExpiryMs = 20000;
constexpr int kRapidAnnouncements = 20;

QString loopback(int last) { return QStringLiteral("127.0.0.") + QString::number(last); }

// A port nothing is bound to, on any address.
quint16 freePort() {
  QTcpServer probe;
  // Port 0 lets the system choose. Binding to the wildcard address means the number is free on all
  // the 127.0.0.x addresses that later share it. The probe closes on return, so the port is free
  // but not reserved.
  probe.listen(QHostAddress(QHostAddress::AnyIPv4), 0);
  return probe.serverPort();
}

Device peer(const QString &token, const QStringList &ips, int port) {
  // realIp is not set here: the registry has to confirm one of the listed addresses before a link
  // can be made.
  Device d;
  d.ip = ips;
  d.port = port;
  d.name = QStringLiteral("peer ") + token;
  d.deviceType = DeviceType::android;
  d.token = token;
  return d;
}

// Connects a plain client to a liveness port and gives back what it was
// sent first, or what arrived before the time ran out.
QByteArray greetingAt(const QString &address, quint16 port) {
  QTcpSocket client;
  QByteArray received;
  QObject::connect(&client, &QTcpSocket::readyRead, &client, [&] { received += client.readAll(); });
  // The call moves the socket out of UnconnectedState, so the wait below ends in that state only
  // after a refusal or a close. It also ends once four bytes, the length of "tick", have arrived.
  // A refused connection therefore gives an empty result quickly.
  client.connectToHost(address, port);
  (void)QTest::qWaitFor([&] { return received.size() >= 4 || client.state() == QAbstractSocket::UnconnectedState; },
                        kWaitMs);
  return received;
}

// Breaks the listening socket bound to `port` behind its owner's back, the
// way a failing network stack would: accepting on it fails from then on.
bool breakListener(quint16 port) {
  // The owner does not hand out its descriptor, so the process's descriptors are searched by local
  // port. getsockname() fails for descriptors that are not sockets, which skips them. Descriptors
  // from 1024 upwards are not looked at.
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 || address.sin_family != AF_INET ||
        ntohs(address.sin_port) != port)
      continue;
    // Accepted connections have the same local port as their listener. SO_ACCEPTCONN tells them
    // apart, so an established link is not shut down by mistake.
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening)
      continue;
    // shutdown() leaves the descriptor open and owned by the server object, which has to find out
    // about the failure by itself and can still close it normally.
    return ::shutdown(fd, SHUT_RDWR) == 0;
  }
  return false;
}

// A liveness port that answers no new connection: its accept queue holds
// one that is never taken, so the system drops further attempts unanswered.
class FullListener final {
public:
  FullListener(const QString &address, quint16 port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    // toIPv4Address() returns host byte order while the socket address needs network order, hence
    // the conversion.
    local.sin_addr.s_addr = htonl(QHostAddress(address).toIPv4Address());
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // A failed socket() leaves m_fd at -1, which makes bind() fail too, so m_ok covers all three
    // calls. On Linux a backlog of 0 still leaves room for one finished connection.
    m_ok = ::bind(m_fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0 && ::listen(m_fd, 0) == 0;
    // The system completes this handshake without accept() being called, so waitForConnected()
    // succeeds and the single place in the queue is taken. Tests have to check ok() first, because
    // without the filler the next client would be let in.
    m_filler.connectToHost(address, port);
    m_ok = m_ok && m_filler.waitForConnected(kWaitMs);
  }
  ~FullListener() { ::close(m_fd); }
  bool ok() const { return m_ok; }

private:
  int m_fd = -1;
  bool m_ok = false;
  // Kept as a member so that the connection filling the queue stays open as long as the listener
  // does.
  QTcpSocket m_filler;
};

// A peer's ping route: GET /api/zephyn/v1/ping answers `status`.
struct PingServer {
  std::unique_ptr<HttpsServer> server;
  int status = 200;
  int calls = 0;

  PingServer(const QString &address, quint16 port, int answer) : status(answer) {
    HttpRouter router;
    router.add("GET", QStringLiteral("/api/zephyn/v1/ping"),
               [this](const HttpRequest &, BodyStream &) -> QCoro::Task<HttpResponse> {
                 ++calls;
                 co_return HttpResponse::empty(status);
               });
    server = std::make_unique<HttpsServer>(std::move(router));
    server->listen(QHostAddress(address), port, identity());
  }

  static const SecurityContextResult &identity() {
    // Generated on first use and then shared by the later servers, so the test rows don't each pay
    // for a new key and certificate.
    static const SecurityContextResult made = generateSecurityContext();
    return made;
  }
};

// A peer's liveness port under the test's control: greets each link as the
// real listener does, counts the links and can drop them.
class LivenessPeer final {
public:
  LivenessPeer(const QString &address, quint16 port) {
    m_server.listen(QHostAddress(address), port);
    QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
      // One newConnection signal can stand for several waiting connections, so the queue is
      // emptied each time.
      while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        ++m_accepted;
        // The sockets belong to m_server and not to this list. QPointer turns null if one is
        // deleted, and open() and dropAll() check for that.
        m_links.append(socket);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { m_received += socket->readAll(); });
        socket->write("tick");
        socket->flush();
      }
    });
  }

  bool isListening() const { return m_server.isListening(); }
  int accepted() const { return m_accepted; }
  // Everything every link sent, in arrival order.
  QByteArray received() const { return m_received; }
  // Counts the links connected right now, while accepted() counts those ever made and never goes
  // down. A remade link thus shows as accepted() 2 and open() 1.
  int open() const {
    int count = 0;
    for (const QPointer<QTcpSocket> &socket : m_links) {
      if (socket && socket->state() == QAbstractSocket::ConnectedState)
        ++count;
    }
    return count;
  }
  // Ends every open link: with a FIN, or with a RST when `reset`.
  void dropAll(bool reset) {
    for (const QPointer<QTcpSocket> &socket : std::as_const(m_links)) {
      if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        continue;
      if (reset) {
        // Linger switched on with a time of zero makes closing the socket send a RST in place of a
        // FIN. It has to be set before abort(), which closes the descriptor.
        const linger immediate{1, 0};
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
        socket->abort();
      } else {
        socket->disconnectFromHost();
      }
    }
  }

private:
  QTcpServer m_server;
  QList<QPointer<QTcpSocket>> m_links;
  int m_accepted = 0;
  QByteArray m_received;
};

// Counts socket objects below the server in the object tree, so it relies on the server being
// their parent. The number falls when a socket object is deleted, not when it merely disconnects,
// which is how the tests notice leftovers.
int socketsOf(const AliveMonitorServer &server) { return int(server.findChildren<QTcpSocket *>().size()); }

} // namespace

// Qt Test calls init() and cleanup() around each test function, and around each row of a
// data-driven one. Every run thus gets a new port and an empty log, while the temporary directory
// and m_now carry over.
class TestAliveMonitor : public QObject {
  Q_OBJECT
  LogCapture m_log;
  // Log text collected since init(). Taking from m_log removes the text there, so it is gathered
  // here for later searches.
  QByteArray m_seen;
  QTemporaryDir m_dir;
  // From here to m_alive, objects are built from references to earlier ones. setUpRegistry()
  // creates them in this order and cleanup() releases them in reverse; another order would leave
  // references to destroyed objects.
  std::unique_ptr<FakePlatform> m_platform;
  std::unique_ptr<AppGlobal> m_global;
  std::unique_ptr<DeviceInfoNotifier> m_deviceInfo;
  std::unique_ptr<HttpClient> m_probe;
  std::unique_ptr<SSDPNotifier> m_registry;
  std::unique_ptr<AliveMonitorNotifier> m_alive;
  // The registry's clock in milliseconds. It moves only when a test adds to it, and it is not set
  // back between tests, so it never runs backwards.
  qint64 m_now = Q_INT64_C(1700000000000);
  // One port serves the local listener and all simulated peers, which differ by address alone.
  // init() picks a new one for each run.
  quint16 m_livenessPort = 0;

  // Whether `text` was logged since the test began.
  bool logged(const QByteArray &text) {
    // Earlier text stays searchable, so the order of logged() calls does not matter. For the same
    // reason a match can't show that a message was logged a second time.
    m_seen += m_log.take();
    return m_seen.contains(text);
  }

  // A registry as the program has it, with the notifier following it; the
  // local device sits on 127.0.0.1 and every peer's link goes to m_livenessPort.
  void setUpRegistry(AliveMonitorLimits limits = {}) {
    m_platform = std::make_unique<FakePlatform>(m_dir.path());
    m_global = std::make_unique<AppGlobal>(*m_platform);
    runTask(m_global->init());
    m_deviceInfo = std::make_unique<DeviceInfoNotifier>(*m_global);
    runTask(m_deviceInfo->initDevice());
    m_deviceInfo->updateDeviceWithNetwork({QStringLiteral("127.0.0.1")});
    m_probe = std::make_unique<HttpClient>(ClientConfig::probe());
    SSDPNotifierOptions options;
    // The lambda reads m_now at each call, so a change to the field takes effect at once in a
    // registry that already exists.
    options.now = [this] { return m_now; };
    m_registry = std::make_unique<SSDPNotifier>(*m_deviceInfo, *m_probe, options);
    m_alive = std::make_unique<AliveMonitorNotifier>(*m_registry, *m_probe, m_livenessPort, nullptr, limits);
  }

  // Announces `d` with a fresh sign of life, so the entry's value changes.
  void announce(const Device &d) {
    m_now += 1000;
    m_registry->updateDevice(d);
  }

private Q_SLOTS:
  void initTestCase() {
    // A skip in initTestCase() skips all the test functions, so none of them opens a link outside
    // the private network namespace.
    if (!inOwnNetworkNamespace())
      QSKIP("links to peers are only made inside tests/run_in_netns.sh");
  }

  void init() {
    // Throws away what an earlier test left in the capture, including messages logged while
    // cleanup() took its objects down.
    m_log.take();
    m_seen.clear();
    m_livenessPort = freePort();
  }

  void cleanup() {
    // This runs after a failed test as well, so its links can't reach into the next one. Tests
    // that don't call setUpRegistry() have null pointers here, for which reset() does nothing.
    m_alive.reset();
    m_registry.reset();
    m_probe.reset();
    m_deviceInfo.reset();
    m_global.reset();
    m_platform.reset();
  }

  // --- the listener ---

  void serverGreetsAndLogsWhatArrives() {
    AliveMonitorServer server(m_livenessPort);
    QCOMPARE(server.port(), m_livenessPort);
    QVERIFY(!server.isListening());
    QVERIFY(runTask(server.start()));
    QVERIFY(server.isListening());

    QTcpSocket client;
    QByteArray received;
    connect(&client, &QTcpSocket::readyRead, &client, [&] { received += client.readAll(); });
    // From a source address of its own, so the log must name the real peer.
    QVERIFY(client.bind(QHostAddress(loopback(3))));
    client.connectToHost(loopback(2), m_livenessPort);
    QTRY_COMPARE_WITH_TIMEOUT(received, QByteArray("tick"), kWaitMs);
    QCOMPARE(socketsOf(server), 1);

    // The text mixes one-, two- and three-byte UTF-8 characters, so the log line matches only if
    // they come through unchanged.
    const QByteArray text("h\xc3\xa9llo \xe2\x9c\x93");
    client.write(text);
    QTRY_VERIFY_WITH_TIMEOUT(logged("alive monitor server event --> 127.0.0.3 data:" + text), kWaitMs);

    // Nothing else is ever sent, and a closed link does not linger.
    QTest::qWait(kSettleMs);
    QCOMPARE(received, QByteArray("tick"));
    client.disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(socketsOf(server), 0, kWaitMs);
  }

  void secondServerOnSamePortFailsQuietly() {
    AliveMonitorServer first(m_livenessPort);
    // Constructing a server does not bind the port, so two can exist side by side. The conflict
    // shows up in start(), which returns false, and the first server must go on greeting clients.
    AliveMonitorServer second(m_livenessPort);
    QVERIFY(runTask(first.start()));
    QVERIFY(!runTask(second.start()));
    QVERIFY(!second.isListening());
    QVERIFY(logged("alive monitor server : bind failed, port " + QByteArray::number(m_livenessPort) + " err "));
    QCOMPARE(greetingAt(loopback(2), m_livenessPort), QByteArray("tick"));
  }

  void stopKeepsLinksAndRestartListensAgain() {
    AliveMonitorServer server(m_livenessPort);
    QVERIFY(runTask(server.start()));
    QTcpSocket kept;
    QByteArray received;
    connect(&kept, &QTcpSocket::readyRead, &kept, [&] { received += kept.readAll(); });
    kept.connectToHost(loopback(2), m_livenessPort);
    QTRY_COMPARE_WITH_TIMEOUT(received, QByteArray("tick"), kWaitMs);

    runTask(server.stop());
    QVERIFY(logged("alive monitor server : stop"));
    QVERIFY(!server.isListening());
    // The connection is refused, so the empty result comes back quickly and not after the full
    // time limit.
    QCOMPARE(greetingAt(loopback(2), m_livenessPort), QByteArray());
    // A link accepted before the stop still carries data.
    kept.write("still here");
    QTRY_VERIFY_WITH_TIMEOUT(logged("data:still here"), kWaitMs);
    QCOMPARE(kept.state(), QAbstractSocket::ConnectedState);

    // The link in `kept` still uses this port at its server end, and binding the port again has to
    // work in spite of that.
    QVERIFY(runTask(server.restart()));
    QVERIFY(server.isListening());
    QCOMPARE(greetingAt(loopback(2), m_livenessPort), QByteArray("tick"));
    // Stopping twice is harmless.
    runTask(server.stop());
    runTask(server.stop());
    QVERIFY(!server.isListening());
  }

  void brokenListenerRestarts() {
    AliveMonitorServer server(m_livenessPort);
    QVERIFY(runTask(server.start()));
    QVERIFY(breakListener(m_livenessPort));
    QTRY_VERIFY_WITH_TIMEOUT(logged("alive monitor server : done"), kWaitMs);
    QVERIFY(logged("alive monitor server : error "));
    // The broken server may still call itself listening until it has noticed the failure. Waiting
    // for the stop message first ties the next check to the new listener, which has to come up
    // without the test calling restart().
    QTRY_VERIFY_WITH_TIMEOUT(logged("alive monitor server : stop"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(server.isListening(), kWaitMs);
    QCOMPARE(greetingAt(loopback(2), m_livenessPort), QByteArray("tick"));
  }

  void serverNotifierOwnsOneListener() {
    AliveServerNotifier notifier(m_livenessPort);
    QSignalSpy changed(&notifier, &AliveServerNotifier::changed);
    QVERIFY(!notifier.state());
    runTask(notifier.init());
    AliveMonitorServer *server = notifier.state();
    QVERIFY(server);
    QCOMPARE(server->port(), m_livenessPort);
    // Listening is waited for and not expected straight after init(), which may return while the
    // start is still under way.
    QTRY_VERIFY_WITH_TIMEOUT(server->isListening(), kWaitMs);
    // A second init() has to keep the same server object and emit no further changed signal. A
    // replacement would compete with the first for the port.
    runTask(notifier.init());
    QCOMPARE(notifier.state(), server);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(greetingAt(loopback(2), m_livenessPort), QByteArray("tick"));

    runTask(notifier.dispose());
    // The pointer is still used after dispose(), so disposing stops the listener but has to leave
    // the object alive until the notifier itself goes.
    QVERIFY(!server->isListening());
    QVERIFY(logged("alive monitor server : stop"));
  }

  // --- one link ---

  void linkGreetsBothWays() {
    AliveMonitorServer server(m_livenessPort);
    QVERIFY(runTask(server.start()));
    int leaves = 0;
    // The callback is for a departure by the other side. The test ends the link itself with
    // stop(), so the count has to stay at 0 even after the settling wait.
    AliveMonitor link(loopback(2), m_livenessPort, [&](QString) { ++leaves; });
    QCOMPARE(link.realIp(), loopback(2));
    QVERIFY(runTask(link.start()));
    QVERIFY(link.isConnected());
    QVERIFY(logged("alive monitor connecting 127.0.0.2"));
    QTRY_VERIFY_WITH_TIMEOUT(logged("alive monitor event --> 127.0.0.2 data:tick"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(logged("alive monitor server event --> 127.0.0.1 data:tick"), kWaitMs);
    QCOMPARE(socketsOf(server), 1);

    runTask(link.stop());
    QVERIFY(logged("alive monitor stop 127.0.0.2"));
    QVERIFY(!link.isConnected());
    QTRY_COMPARE_WITH_TIMEOUT(socketsOf(server), 0, kWaitMs);
    QTest::qWait(kSettleMs);
    QCOMPARE(leaves, 0);
  }

  void linkToClosedPortFails() {
    int leaves = 0;
    AliveMonitor link(loopback(2), m_livenessPort, [&](QString) { ++leaves; });
    QVERIFY(!runTask(link.start()));
    QVERIFY(!link.isConnected());
    QVERIFY(logged("alive monitor connect failed, 127.0.0.2 err Connection refused"));
    // A refused connection is reported once, as a failed connect, and not again as a socket error.
    // The leave callback stays silent too, because no link ever existed.
    QVERIFY(!logged("alive monitor socket onError"));
    QTest::qWait(kSettleMs);
    QCOMPARE(leaves, 0);
  }

  void linkReportsPeerLeavingOnce_data() {
    QTest::addColumn<bool>("reset");
    QTest::newRow("peer closes") << false;
    QTest::newRow("peer resets") << true;
  }
  void linkReportsPeerLeavingOnce() {
    QFETCH(bool, reset);
    LivenessPeer remote(loopback(2), m_livenessPort);
    QStringList left;
    AliveMonitor link(loopback(2), m_livenessPort, [&](QString address) { left.append(address); });
    QVERIFY(runTask(link.start()));
    // Data from the link proves that the remote has accepted it. Before that, dropAll() would find
    // no socket to drop and the wait for the departure would run out.
    QTRY_COMPARE_WITH_TIMEOUT(remote.received(), QByteArray("tick"), kWaitMs);

    remote.dropAll(reset);
    QTRY_COMPARE_WITH_TIMEOUT(left, QStringList{loopback(2)}, kWaitMs);
    if (reset)
      QVERIFY(logged("alive monitor socket onError, 127.0.0.2 err "));
    // A reset can show up both as an error and as a disconnect, and stop() then runs on a link
    // that has already ended. The callback must still have fired just once.
    QTest::qWait(kSettleMs);
    runTask(link.stop());
    QCOMPARE(left.size(), 1);
  }

  void linkStoppedWhileConnecting() {
    LivenessPeer remote(loopback(2), m_livenessPort);
    int leaves = 0;
    AliveMonitor link(loopback(2), m_livenessPort, [&](QString) { ++leaves; });
    // The task starts running when it is created and goes on to its first suspension, so the
    // attempt is already under way when stop() is called. The pending start() then has to finish
    // with false and not hang, and giving up on purpose is not logged as a failed connect.
    QCoro::Task<bool> starting = link.start();
    runTask(link.stop());
    QVERIFY(!runTask(std::move(starting)));
    QVERIFY(!logged("alive monitor connect failed"));
    QTRY_COMPARE_WITH_TIMEOUT(remote.open(), 0, kWaitMs);
    QCOMPARE(leaves, 0);
  }

  // --- following the registry ---

  void linkWaitsForConfirmedAddress() {
    setUpRegistry();
    LivenessPeer remote(loopback(2), m_livenessPort);
    QSignalSpy changed(m_alive.get(), &AliveMonitorNotifier::changed);
    // Neither address is on a local block, so none gets confirmed.
    announce(peer(QStringLiteral("a"), {QStringLiteral("10.7.0.1"), QStringLiteral("10.7.0.2")}, kRoutesPort));
    QCOMPARE(m_registry->state().size(), 1);
    QVERIFY(!m_registry->state()[0].realIp);
    QVERIFY(m_alive->connecting().isEmpty());
    QVERIFY(m_alive->state().isEmpty());

    // Confirming the address by hand is the one thing that changes here, so the link that follows
    // must come from it. A single changed signal stands for the finished link, not for the start
    // of the attempt.
    m_registry->updateDeviceRealIp(m_registry->state()[0], loopback(2));
    QTRY_VERIFY_WITH_TIMEOUT(m_alive->state().contains(loopback(2)), kWaitMs);
    QCOMPARE(changed.count(), 1);
    QVERIFY(m_alive->state().value(loopback(2))->isConnected());
    QVERIFY(logged("alive monitor 127.0.0.2"));
    QTRY_COMPARE_WITH_TIMEOUT(remote.received(), QByteArray("tick"), kWaitMs);
    QCOMPARE(remote.accepted(), 1);
  }

  void quittingPeerLeavesAtOnce_data() {
    QTest::addColumn<bool>("routeServerStays");
    QTest::newRow("nothing answers") << false;
    QTest::newRow("ping answers 404") << true;
  }
  void quittingPeerLeavesAtOnce() {
    QFETCH(bool, routeServerStays);
    setUpRegistry();
    const quint16 pingPort = freePort();
    auto liveness = std::make_unique<AliveMonitorServer>(m_livenessPort);
    QVERIFY(runTask(liveness->start()));
    auto routes = std::make_unique<PingServer>(loopback(2), pingPort, 200);
    announce(peer(QStringLiteral("a"), {loopback(2)}, pingPort));
    announce(peer(QStringLiteral("b"), {loopback(3)}, pingPort));
    QTRY_COMPARE_WITH_TIMEOUT(m_alive->state().size(), 2, kWaitMs);

    // The peer at 127.0.0.2 quits: its listener and links go with it.
    if (routeServerStays)
      routes->status = 404;
    else
      routes.reset();
    // The ping server is changed before the links go down because losing a link is what triggers
    // the ping. In the other order the question could still be answered with 200 and the peer
    // would stay.
    liveness.reset();
    // The clock has not moved since the announcements, so the entries can't have expired; they are
    // removed because of the lost links.
    QTRY_COMPARE_WITH_TIMEOUT(m_registry->state().size(), 0, kWaitMs);
    QVERIFY(logged("alive monitor leave 127.0.0.2"));
    QVERIFY(logged("alive monitor leave 127.0.0.3"));
    QVERIFY(m_alive->state().isEmpty());
    if (routes)
      QCOMPARE(routes->calls, 1);
  }

  // News the peer sent just before it quit (an announcement, a request)
  // lists it again after its departure. Its link cannot form, so while the
  // departure is fresh the peer is asked again and leaves again; one that
  // answers stays, and so does one whose departure is long past.
  void lateNewsOfDepartedPeer_data() {
    QTest::addColumn<int>("memoryMs");
    QTest::addColumn<bool>("answersAgain");
    QTest::addColumn<bool>("listedInTheEnd");
    QTest::newRow("gone, departure fresh") << 16000 << false << false;
    QTest::newRow("back without a liveness port") << 16000 << true << true;
    QTest::newRow("gone, departure forgotten") << 0 << false << true;
  }
  void lateNewsOfDepartedPeer() {
    QFETCH(int, memoryMs);
    QFETCH(bool, answersAgain);
    QFETCH(bool, listedInTheEnd);
    // A memory of 16000 ms keeps the departure fresh for the second announcement, while 0 forgets
    // it at once. A failed connection is then treated as for a peer that never left.
    setUpRegistry({.departureMemory = std::chrono::milliseconds(memoryMs)});
    const quint16 pingPort = freePort();
    auto liveness = std::make_unique<AliveMonitorServer>(m_livenessPort);
    QVERIFY(runTask(liveness->start()));
    auto routes = std::make_unique<PingServer>(loopback(2), pingPort, 200);
    const Device d = peer(QStringLiteral("a"), {loopback(2)}, pingPort);
    announce(d);
    QTRY_VERIFY_WITH_TIMEOUT(m_alive->state().contains(loopback(2)), kWaitMs);

    routes.reset();
    liveness.reset();
    QTRY_VERIFY_WITH_TIMEOUT(m_registry->state().isEmpty(), kWaitMs);
    if (answersAgain)
      routes = std::make_unique<PingServer>(loopback(2), pingPort, 200);

    announce(d);
    // The late announcement lists the peer again straight away. Whether it stays is decided after
    // the connection has failed.
    QCOMPARE(m_registry->state().size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(logged("alive monitor connect failed, 127.0.0.2 err "), kWaitMs);
    if (listedInTheEnd) {
      // With a new ping server the count starts at 0, so 1 means that the peer was asked again and
      // its 200 kept it listed. In the row without a server there is nothing to count, and the
      // settling wait shows that the entry stays.
      QTRY_VERIFY_WITH_TIMEOUT(!routes || routes->calls == 1, kWaitMs);
      QTest::qWait(kSettleMs);
      QCOMPARE(m_registry->state().size(), 1);
    } else {
      QTRY_VERIFY_WITH_TIMEOUT(m_registry->state().isEmpty(), kWaitMs);
    }
    QVERIFY(m_alive->state().isEmpty());
    QVERIFY(m_alive->connecting().isEmpty());
  }

  void droppedLinkToAnsweringPeerIsRemade() {
    setUpRegistry();
    const quint16 pingPort = freePort();
    LivenessPeer remote(loopback(2), m_livenessPort);
    PingServer routes(loopback(2), pingPort, 200);
    announce(peer(QStringLiteral("a"), {loopback(2)}, pingPort));
    QTRY_VERIFY_WITH_TIMEOUT(m_alive->state().contains(loopback(2)), kWaitMs);
    // Holding the first link keeps its memory in use, so the new one can't get the same address.
    // Without this the comparison by pointer below could fail by chance.
    const std::shared_ptr<AliveMonitor> first = m_alive->state().value(loopback(2));
    QTRY_COMPARE_WITH_TIMEOUT(remote.open(), 1, kWaitMs);

    remote.dropAll(false);
    // The ping is answered with 200, so the entry stays and a new connection is made: accepted()
    // goes from 1 to 2 without another announcement.
    QTRY_COMPARE_WITH_TIMEOUT(remote.accepted(), 2, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(m_alive->state().contains(loopback(2)), kWaitMs);
    QVERIFY(m_alive->state().value(loopback(2)) != first);
    QTRY_COMPARE_WITH_TIMEOUT(remote.open(), 1, kWaitMs);
    QVERIFY(logged("alive monitor leave 127.0.0.2"));
    QCOMPARE(routes.calls, 1);
    QCOMPARE(m_registry->state().size(), 1);
  }

  void leaveOfUnlistedAddressOnlyDropsLink() {
    setUpRegistry();
    LivenessPeer remote(loopback(2), m_livenessPort);
    // The link is requested directly, with no entry in the registry. When the address then leaves
    // there is no device to ask, so the link is dropped and not remade, and accepted() stays at 1.
    runTask(m_alive->monitor(loopback(2)));
    QVERIFY(m_alive->state().contains(loopback(2)));
    runTask(m_alive->onTargetLeave(loopback(2)));
    QVERIFY(logged("alive monitor leave 127.0.0.2"));
    QVERIFY(logged("alive removeMonitor 127.0.0.2"));
    QVERIFY(m_alive->state().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(remote.open(), 0, kWaitMs);
    QCOMPARE(remote.accepted(), 1);
  }

  void removedEntryLosesLinkQuietly() {
    setUpRegistry();
    LivenessPeer remote(loopback(2), m_livenessPort);
    announce(peer(QStringLiteral("a"), {loopback(2)}, kRoutesPort));
    QTRY_VERIFY_WITH_TIMEOUT(m_alive->state().contains(loopback(2)), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(remote.open(), 1, kWaitMs);

    // This moves the clock 20 s past the entry's last sign of life, beyond the 16 s limit.
    // checkAlive() is called by hand so the expiry happens here and not on a timer.
    m_now += kPastExpiryMs;
    m_registry->checkAlive();
    QVERIFY(m_registry->state().isEmpty());
    // Checked without waiting: the notifier has to drop the link within the registry's own update.
    // Closing it from this side must not be logged as a departure or lead to a new connection.
    QVERIFY(m_alive->state().isEmpty());
    QVERIFY(logged("alive removeMonitor 127.0.0.2"));
    QTRY_COMPARE_WITH_TIMEOUT(remote.open(), 0, kWaitMs);
    QTest::qWait(kSettleMs);
    QVERIFY(!logged("alive monitor leave"));
    QCOMPARE(remote.accepted(), 1);
  }

  void removedWhileConnectingRecordsNothing() {
    setUpRegistry();
    LivenessPeer remote(loopback(2), m_livenessPort);
    announce(peer(QStringLiteral("a"), {loopback(2)}, kRoutesPort));
    // The attempt begins inside announce(), before the event loop runs again. The entry is removed
    // in that gap, so a connection that completes afterwards has to be closed and not recorded.
    QCOMPARE(m_alive->connecting(), QList<QString>{loopback(2)});
    m_registry->offlineWithRealIp(loopback(2));
    QTest::qWait(kSettleMs);
    QVERIFY(m_alive->state().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(remote.open(), 0, kWaitMs);
    QVERIFY(m_alive->connecting().isEmpty());
    QVERIFY(!logged("alive monitor leave"));
  }

  void closedLivenessPortKeepsPeerListed() {
    setUpRegistry();
    const Device d = peer(QStringLiteral("a"), {loopback(2)}, kRoutesPort);
    announce(d);
    QTRY_VERIFY_WITH_TIMEOUT(logged("alive monitor connect failed, 127.0.0.2 err "), kWaitMs);
    QVERIFY(m_alive->state().isEmpty());
    QVERIFY(m_alive->connecting().isEmpty());
    // A failed connection alone does not count as a departure. With no earlier link to this peer,
    // it stays listed and a later announcement can try again.
    QCOMPARE(m_registry->state().size(), 1);

    // The next announcement tries again.
    LivenessPeer remote(loopback(2), m_livenessPort);
    announce(d);
    QTRY_VERIFY_WITH_TIMEOUT(m_alive->state().contains(loopback(2)), kWaitMs);
    QCOMPARE(remote.accepted(), 1);
  }

  void oneLinkPerAddress_data() {
    QTest::addColumn<int>("entries");
    QTest::addColumn<bool>("eventsBetween");
    QTest::newRow("one peer, back to back") << 1 << false;
    QTest::newRow("one peer, events between") << 1 << true;
    QTest::newRow("two entries at one address") << 2 << false;
    QTest::newRow("two entries, events between") << 2 << true;
  }
  void oneLinkPerAddress() {
    QFETCH(int, entries);
    QFETCH(bool, eventsBetween);
    setUpRegistry();
    LivenessPeer remote(loopback(2), m_livenessPort);
    QSignalSpy changed(m_alive.get(), &AliveMonitorNotifier::changed);
    for (int i = 0; i < kRapidAnnouncements; ++i) {
      // With two entries the tokens alternate between t0 and t1 while the address stays the same,
      // so links have to be kept per address and not per token. That gives two registry entries
      // but one link.
      announce(peer(QStringLiteral("t") + QString::number(i % entries), {loopback(2)}, kRoutesPort));
      // Without event processing, all 20 announcements arrive while the first attempt is pending.
      // With it the connection can finish in between, so repeats also meet a link that already
      // exists.
      if (eventsBetween)
        QCoreApplication::processEvents();
    }
    QTRY_VERIFY_WITH_TIMEOUT(m_alive->state().contains(loopback(2)), kWaitMs);
    QTest::qWait(kSettleMs);
    QVERIFY(m_alive->connecting().isEmpty());
    QCOMPARE(m_alive->state().size(), 1);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(remote.accepted(), 1);
    QCOMPARE(remote.open(), 1);
    QCOMPARE(m_registry->state().size(), entries);
  }

  void onlineCheck_data() {
    QTest::addColumn<int>("status"); // 0: nothing listening
    QTest::addColumn<bool>("gone");
    QTest::newRow("200") << 200 << false;
    QTest::newRow("204") << 204 << true;
    QTest::newRow("404") << 404 << true;
    QTest::newRow("500") << 500 << true;
    QTest::newRow("nothing listening") << 0 << true;
  }
  void onlineCheck() {
    QFETCH(int, status);
    QFETCH(bool, gone);
    setUpRegistry();
    const quint16 pingPort = freePort();
    std::unique_ptr<PingServer> routes;
    if (status != 0)
      routes = std::make_unique<PingServer>(loopback(2), pingPort, status);
    Device d = peer(QStringLiteral("a"), {loopback(2)}, pingPort);
    // Set by hand because this device does not pass through the registry, which would otherwise
    // confirm the address.
    d.realIp = loopback(2);
    // The result is true when the peer is gone, the opposite of what the method's name suggests.
    // Of the statuses tried, 200 alone counts as present: even 204, a success in HTTP, means gone.
    QCOMPARE(runTask(m_alive->_checkDeviceOnline(d)), gone);
    if (routes)
      QCOMPARE(routes->calls, 1);
  }

  void disposeStopsEveryLink() {
    setUpRegistry();
    LivenessPeer first(loopback(2), m_livenessPort);
    LivenessPeer second(loopback(3), m_livenessPort);
    announce(peer(QStringLiteral("a"), {loopback(2)}, kRoutesPort));
    announce(peer(QStringLiteral("b"), {loopback(3)}, kRoutesPort));
    QTRY_COMPARE_WITH_TIMEOUT(m_alive->state().size(), 2, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(first.open() + second.open(), 2, kWaitMs);
    // A third link is still being made when the notifier is disposed of.
    LivenessPeer third(loopback(4), m_livenessPort);
    announce(peer(QStringLiteral("c"), {loopback(4)}, kRoutesPort));
    QCOMPARE(m_alive->connecting(), QList<QString>{loopback(4)});

    m_alive->dispose();
    QTRY_COMPARE_WITH_TIMEOUT(first.open() + second.open() + third.open(), 0, kWaitMs);
    QTest::qWait(kSettleMs);
    QVERIFY(!logged("alive monitor leave"));
    // dispose() stops the links but leaves the two finished ones in the state. The third was still
    // connecting and must not be added later, and the registry keeps all three entries because
    // stopping the links says nothing about the peers.
    QCOMPARE(m_alive->state().size(), 2);
    QVERIFY(!m_alive->state().contains(loopback(4)));
    QCOMPARE(m_registry->state().size(), 3);
  }

  // --- bounds under many peers ---

  void linksAreBounded_data() {
    QTest::addColumn<int>("maxConnecting");
    QTest::addColumn<int>("maxLinks");
    QTest::addColumn<int>("connectingAtFirst");
    QTest::addColumn<int>("linkedInTheEnd");
    QTest::newRow("few connect at once, all get linked") << 2 << 256 << 2 << 5;
    // Attempts in progress count towards the limit on links: although 32 may connect at once,
    // three start and two wait. In the row above, two start and three wait, and places free up
    // until all five are linked.
    QTest::newRow("few links in all") << 32 << 3 << 3 << 3;
  }
  void linksAreBounded() {
    QFETCH(int, maxConnecting);
    QFETCH(int, maxLinks);
    QFETCH(int, connectingAtFirst);
    QFETCH(int, linkedInTheEnd);
    setUpRegistry({.maxConnecting = maxConnecting, .maxLinks = maxLinks});
    // Each peer's signal handler points back to its object, which also can't be moved. Holding
    // them by pointer keeps them in place while the vector grows.
    std::vector<std::unique_ptr<LivenessPeer>> peers;
    for (int i = 2; i <= 6; ++i)
      peers.push_back(std::make_unique<LivenessPeer>(loopback(i), m_livenessPort));
    for (int i = 2; i <= 6; ++i)
      announce(peer(QStringLiteral("t%1").arg(i), {loopback(i)}, kRoutesPort));
    // Read before the event loop has run, so none of the attempts can have finished and the split
    // between connecting and waiting is exact.
    QCOMPARE(m_alive->connecting().size(), connectingAtFirst);
    QCOMPARE(m_alive->waiting(), 5 - connectingAtFirst);
    QTRY_COMPARE_WITH_TIMEOUT(m_alive->state().size(), linkedInTheEnd, kWaitMs);
    QTest::qWait(kSettleMs);
    QCOMPARE(m_alive->state().size(), linkedInTheEnd);
    int accepted = 0;
    for (const auto &remote : peers)
      accepted += remote->accepted();
    // Each accepted connection became a link that was kept. A notifier that connected first and
    // dropped the surplus afterwards would push this sum above the limit.
    QCOMPARE(accepted, linkedInTheEnd);
  }

  // An address waiting for a place is dropped when its peer leaves, and the
  // next one in turn takes the place that frees.
  void waitingLinkLeavesWithItsPeer() {
    setUpRegistry({.maxConnecting = 32, .maxLinks = 2});
    std::vector<std::unique_ptr<LivenessPeer>> peers;
    for (int i = 2; i <= 5; ++i) {
      peers.push_back(std::make_unique<LivenessPeer>(loopback(i), m_livenessPort));
      announce(peer(QStringLiteral("t%1").arg(i), {loopback(i)}, kRoutesPort));
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_alive->state().size(), 2, kWaitMs);
    QCOMPARE(m_alive->waiting(), 2);
    m_registry->offlineWithRealIp(loopback(4));
    m_registry->offlineWithRealIp(loopback(2));
    QTRY_VERIFY_WITH_TIMEOUT(m_alive->state().contains(loopback(5)), kWaitMs);
    QTest::qWait(kSettleMs);
    QCOMPARE(m_alive->state().keys(), (QList<QString>{loopback(3), loopback(5)}));
    QCOMPARE(peers[2]->accepted(), 0);
    QVERIFY(!logged("alive monitor 127.0.0.4"));
  }

  void connectGivesUpInTime() {
    FullListener silent(loopback(2), m_livenessPort);
    QVERIFY(silent.ok());
    setUpRegistry({.connectTimeout = std::chrono::milliseconds(300)});
    QElapsedTimer clock;
    clock.start();
    announce(peer(QStringLiteral("a"), {loopback(2)}, kRoutesPort));
    QCOMPARE(m_alive->connecting(), QList<QString>{loopback(2)});
    QTRY_VERIFY_WITH_TIMEOUT(logged("alive monitor connect failed, 127.0.0.2 err no answer in time"), kWaitMs);
    // The clock was started before the announcement, so this shows that the attempt really waited
    // and was not refused at once. The 50 ms below the 300 ms limit allow for timer tolerance.
    QVERIFY(clock.elapsed() >= 250);
    QVERIFY(m_alive->connecting().isEmpty());
    QVERIFY(m_alive->state().isEmpty());
    // Running out of time is treated like a refused connection: the address is free for another
    // try and the peer stays listed.
    QCOMPARE(m_registry->state().size(), 1);
  }
};

QTEST_GUILESS_MAIN(TestAliveMonitor)
#include "tst_ns_alive_monitor.moc"
