// Hosts that hold connections open or trickle their bytes, beside a real
// peer: a `tossly serve` in a lab of network namespaces (tests/support/lab.h)
// must still take the real peer's file at once, with its descriptors
// bounded. The attacking sockets are opened by this process from a thread
// that has entered the attacker's namespace, so nothing leaves the lab.
#include "support/lab.h"
#include "support/process_stats.h"
#include "support/test_files.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr quint16 kServerPort = 12100;
constexpr int kIdleConnections = 2000;
// Slow peers come from this many addresses of the attacking host, each up to
// the server's limit per address: a few hundred held at once, below the
// total, so it is the deadline that ends each of them.
constexpr int kSlowAddresses = 15;
constexpr int kSlowPerAddress = 32;
constexpr qint64 kTrickleIntervalMs = 1000;
// The server's own head deadline (ServerLimits::headTimeout), and how late it
// may act on a loaded machine.
constexpr qint64 kHeadDeadlineMs = 10000;
constexpr qint64 kDeadlineSlackMs = 4000;
// "Within a few seconds" for the real peer's 1 MiB, generous for a loaded machine.
constexpr qint64 kRealSendMs = 10000;
// What the instance may hold beyond its usual ones: the server's total of
// connections and a little more.
constexpr int kMaxExtraDescriptors = 512 + 64;

qint64 nowMs() {
  static QElapsedTimer clock = [] {
    QElapsedTimer started;
    started.start();
    return started;
  }();
  return clock.elapsed();
}

// Connections from the attacking host, run by a thread inside its namespace.
// Idle ones connect and never speak; slow ones send one byte of an endless
// request head every second, some after a TLS handshake and some into the
// handshake itself. Every connection the server closes is opened again.
class Attacker final {
public:
  enum class Mode { idle, slow };

  Attacker(QString ns, const QString &target, QStringList sources)
      : m_ns(std::move(ns)), m_sources(std::move(sources)) {
    m_target.sin_family = AF_INET;
    m_target.sin_port = htons(kServerPort);
    inet_pton(AF_INET, target.toLatin1().constData(), &m_target.sin_addr);
  }
  ~Attacker() { stop(); }

  bool start(Mode mode, int connections) {
    QString why;
    if (!lab_command::isLabNamespace(m_ns, &why)) {
      qWarning("attacker: %s", qPrintable(why));
      return false;
    }
    m_stop = false;
    m_thread = std::thread([this, mode, connections] { run(mode, connections); });
    return true;
  }

  void stop() {
    m_stop = true;
    if (m_thread.joinable())
      m_thread.join();
  }

  QString error() const {
    const std::lock_guard lock(m_mutex);
    return m_error;
  }
  int open() const { return m_open; }
  int closedByServer() const { return m_closed; }
  // Connections the server held for a while before it closed them.
  int heldThenClosed() const { return m_heldThenClosed; }
  qint64 longestLifeMs() const { return m_longestLife; }

private:
  struct Connection {
    int fd = -1;
    SSL *ssl = nullptr;
    qint64 openedMs = 0;
    qint64 retryAtMs = 0;
    int source = 0;
    bool tls = false;
    qsizetype sent = 0;
  };

  void fail(const QString &why) {
    const std::lock_guard lock(m_mutex);
    m_error = why;
  }

  void run(Mode mode, int count) {
    const int netns = ::open(qPrintable(QStringLiteral("/var/run/netns/") + m_ns), O_RDONLY | O_CLOEXEC);
    if (netns < 0 || ::setns(netns, CLONE_NEWNET) != 0) {
      fail(QStringLiteral("cannot enter %1").arg(m_ns));
      if (netns >= 0)
        ::close(netns);
      return;
    }
    ::close(netns);
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);

    std::vector<Connection> connections(count);
    for (int i = 0; i < count; ++i) {
      connections[i].source = i % int(m_sources.size());
      connections[i].tls = mode == Mode::slow && connections[i].source % 2 == 0;
    }
    std::vector<pollfd> polled;
    qint64 nextTrickle = nowMs() + kTrickleIntervalMs;
    while (!m_stop) {
      const qint64 now = nowMs();
      for (Connection &connection : connections) {
        if (connection.fd < 0 && now >= connection.retryAtMs && !m_stop)
          openConnection(connection, mode, context);
      }
      if (mode == Mode::slow && now >= nextTrickle) {
        nextTrickle = now + kTrickleIntervalMs;
        for (Connection &connection : connections)
          trickle(connection);
      }
      polled.clear();
      for (const Connection &connection : connections)
        polled.push_back({connection.fd, POLLIN, 0}); // a negative fd is skipped
      if (::poll(polled.data(), polled.size(), 50) <= 0)
        continue;
      for (std::size_t i = 0; i < polled.size(); ++i) {
        if (polled[i].fd >= 0 && (polled[i].revents & (POLLIN | POLLHUP | POLLERR)))
          closeConnection(connections[i], true);
      }
    }
    for (Connection &connection : connections)
      closeConnection(connection, false);
    SSL_CTX_free(context);
  }

  void openConnection(Connection &connection, Mode mode, SSL_CTX *context) {
    const bool blocking = connection.tls; // the handshake is done before going on
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) {
      fail(QStringLiteral("socket: %1").arg(QString::fromLocal8Bit(strerror(errno))));
      connection.retryAtMs = nowMs() + 100;
      return;
    }
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, m_sources.at(connection.source).toLatin1().constData(), &source.sin_addr);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&source), sizeof source) != 0) {
      fail(QStringLiteral("bind %1: %2").arg(m_sources.at(connection.source), QString::fromLocal8Bit(strerror(errno))));
      ::close(fd);
      connection.retryAtMs = nowMs() + 100;
      return;
    }
    if (blocking) {
      const timeval timeout{3, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }
    const int connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&m_target), sizeof m_target);
    if (connected != 0 && errno != EINPROGRESS) {
      ::close(fd);
      connection.retryAtMs = nowMs() + 100;
      return;
    }
    connection.fd = fd;
    connection.sent = 0;
    connection.openedMs = nowMs();
    if (connection.tls) {
      connection.ssl = SSL_new(context);
      SSL_set_fd(connection.ssl, fd);
      if (SSL_connect(connection.ssl) != 1) {
        // Refused at once: try again a little later instead of spinning.
        closeConnection(connection, true);
        connection.retryAtMs = nowMs() + 200;
        return;
      }
    }
    Q_UNUSED(mode);
    ++m_open;
  }

  void trickle(Connection &connection) {
    if (connection.fd < 0)
      return;
    static const QByteArray head = "GET /api/zephyn/v1/info HTTP/1.1\r\nX-Slow: " + QByteArray(16000, 'a');
    // Into the handshake: a record header announcing a long ClientHello.
    static const QByteArray hello = QByteArray("\x16\x03\x01\x3f\xff", 5) + QByteArray(16000, '\x01');
    const QByteArray &bytes = connection.tls ? head : hello;
    const char byte = bytes.at(connection.sent % bytes.size());
    const int written = connection.ssl ? SSL_write(connection.ssl, &byte, 1)
                                       : int(::send(connection.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT));
    if (written == 1)
      ++connection.sent;
  }

  void closeConnection(Connection &connection, bool byServer) {
    if (connection.fd < 0)
      return;
    if (byServer) {
      const qint64 life = nowMs() - connection.openedMs;
      ++m_closed;
      if (life >= kHeadDeadlineMs / 2)
        ++m_heldThenClosed;
      m_longestLife = qMax<qint64>(m_longestLife, life);
    }
    if (connection.ssl) {
      SSL_free(connection.ssl);
      connection.ssl = nullptr;
    }
    ::close(connection.fd);
    connection.fd = -1;
    connection.retryAtMs = 0;
    --m_open;
  }

  QString m_ns;
  QStringList m_sources;
  sockaddr_in m_target{};
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_open{0};
  std::atomic<int> m_closed{0};
  std::atomic<int> m_heldThenClosed{0};
  std::atomic<qint64> m_longestLife{0};
  mutable std::mutex m_mutex;
  QString m_error;
};

} // namespace

class TestLabSlowClients : public QObject {
  Q_OBJECT

  // Sends a 1 MiB file from `peer` to `receiver` while the attack goes on,
  // watching the receiver's descriptors meanwhile; checks that it arrives
  // intact within a few seconds.
  void realPeerSendsThrough(LabHost &peer, LabHost &receiver, const QString &dir, int *mostDescriptors) {
    const QString source = peer.temp() + QStringLiteral("/real.bin");
    QFile file(source);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(randomBytes(1024 * 1024)), qint64(1024 * 1024));
    file.close();
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(peer.startTossly(
        {QStringLiteral("send"), QStringLiteral("--to"), receiver.address(), source, QStringLiteral("--json")}));
    const QDeadlineTimer deadline(60000);
    while (peer.tosslyRunning() && !deadline.hasExpired()) {
      *mostDescriptors = qMax(*mostDescriptors, descriptorCount(receiver.tosslyPid()));
      QTest::qWait(100);
    }
    qInfo("the real peer's send took %lld ms", elapsed.elapsed());
    QVERIFY2(!peer.tosslyRunning(), "the real peer's send did not end");
    const auto last = peer.lastEvent("status");
    QVERIFY2(last, peer.tosslyErrors().constData());
    QCOMPARE(last->value("status", ""), std::string("finished"));
    QVERIFY2(elapsed.elapsed() < kRealSendMs, qPrintable(QStringLiteral("%1 ms").arg(elapsed.elapsed())));
    QTRY_COMPARE_WITH_TIMEOUT(sha256Of(dir + QStringLiteral("/real.bin")), sha256Of(source), 5000);
    QFile::remove(dir + QStringLiteral("/real.bin"));
  }

  // The most descriptors the instance holds in a few seconds of its usual
  // work (the sweep's probes come and go).
  static int usualDescriptors(LabHost &host) {
    int most = 0;
    for (int i = 0; i < 20; ++i) {
      most = qMax(most, descriptorCount(host.tosslyPid()));
      QTest::qWait(100);
    }
    return most;
  }

private Q_SLOTS:
  void initTestCase() {
    QString why;
    if (!Lab::available(&why))
      QSKIP(qPrintable(QStringLiteral("no lab here: ") + why));
    // Thousands of sockets need more than the usual soft limit.
    rlimit limit{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < rlim_t(kIdleConnections + 200))
      QSKIP("too few descriptors allowed for the attack");
    std::signal(SIGPIPE, SIG_IGN); // writes to connections the server closed
  }

  void realPeerGetsThroughIdleConnections() {
    Lab lab(3);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &receiver = lab.host(0);
    LabHost &peer = lab.host(1);
    LabHost &attacking = lab.host(2);
    const QString dir = receiver.temp() + QStringLiteral("/recv");
    QVERIFY(receiver.startReceiver(dir));
    const int before = usualDescriptors(receiver);

    Attacker attacker(attacking.ns(), receiver.address(), {attacking.address()});
    QVERIFY(attacker.start(Attacker::Mode::idle, kIdleConnections));
    QTRY_VERIFY_WITH_TIMEOUT(attacker.closedByServer() > kIdleConnections, 20000);
    QVERIFY2(attacker.error().isEmpty(), qPrintable(attacker.error()));

    int most = 0;
    realPeerSendsThrough(peer, receiver, dir, &most);
    qInfo("the receiver held at most %d descriptors (%d before)", most, before);
    QVERIFY2(most < before + kMaxExtraDescriptors, qPrintable(QString::number(most)));
    QVERIFY(receiver.tosslyRunning());

    attacker.stop();
    QTRY_VERIFY_WITH_TIMEOUT(descriptorCount(receiver.tosslyPid()) <= before + 10, 15000);
  }

  void realPeerGetsThroughSlowConnections() {
    Lab lab(3);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &receiver = lab.host(0);
    LabHost &peer = lab.host(1);
    LabHost &attacking = lab.host(2);
    QStringList sources;
    for (int i = 0; i < kSlowAddresses; ++i) {
      const QString address = QStringLiteral("10.77.0.%1").arg(100 + i);
      QCOMPARE(attacking.exec({QStringLiteral("ip"), QStringLiteral("addr"), QStringLiteral("add"),
                               address + QStringLiteral("/24"), QStringLiteral("dev"), QStringLiteral("eth0")}),
               0);
      sources << address;
    }
    const QString dir = receiver.temp() + QStringLiteral("/recv");
    QVERIFY(receiver.startReceiver(dir));
    const int before = usualDescriptors(receiver);

    Attacker attacker(attacking.ns(), receiver.address(), sources);
    QElapsedTimer attack;
    attack.start();
    QVERIFY(attacker.start(Attacker::Mode::slow, kSlowAddresses * kSlowPerAddress));
    QTRY_VERIFY_WITH_TIMEOUT(attacker.open() > 300, 30000);
    QVERIFY2(attacker.error().isEmpty(), qPrintable(attacker.error()));

    int most = 0;
    realPeerSendsThrough(peer, receiver, dir, &most);
    qInfo("the receiver held at most %d descriptors (%d before)", most, before);
    QVERIFY2(most < before + kMaxExtraDescriptors, qPrintable(QString::number(most)));

    // The trickles never stop, yet each held connection ends at the deadline.
    QTRY_VERIFY_WITH_TIMEOUT(attacker.heldThenClosed() > 100, kHeadDeadlineMs + 2 * kDeadlineSlackMs);
    qInfo("%d slow connections were held and cut, the longest after %lld ms", attacker.heldThenClosed(),
          attacker.longestLifeMs());
    QVERIFY2(attacker.longestLifeMs() < kHeadDeadlineMs + kDeadlineSlackMs,
             qPrintable(QString::number(attacker.longestLifeMs())));
    QVERIFY(receiver.tosslyRunning());

    attacker.stop();
    QTRY_VERIFY_WITH_TIMEOUT(descriptorCount(receiver.tosslyPid()) <= before + 10, 15000);
  }
};

QTEST_GUILESS_MAIN(TestLabSlowClients)
#include "tst_lab_slow_clients.moc"
