// Hostile announcements on a lab of network namespaces: a flood of fake
// peers, and a host that announces a real peer's token as its own. A real
// peer sends beside the attacker each time. Needs root; nothing leaves the
// lab's namespaces.
#include "model/device.h"
#include "ssdp/ssdp_datagram.h"
#include "support/lab.h"
#include "support/lab_socket.h"
#include "support/process_stats.h"
#include "support/test_files.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QRandomGenerator>
#include <QSet>
#include <QTest>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr int kFloodFirst = 20000; // fake peers in the first ten seconds
constexpr auto kFloodFirstTime = 10s;
constexpr int kFloodRate = 1000; // fake peers a second after that
constexpr auto kFloodRest = 3s;
constexpr qint64 kFileSize = 1024 * 1024; // what the real peer sends
constexpr int kSendWithinMs = 10000;      // "within a few seconds", on a loaded machine
// Descriptors the flooded instance may hold at most (of 1,024), and how far
// above its quiet count it may stay once the fake peers have expired.
constexpr int kMostDescriptors = 600;
constexpr int kDescriptorsAfter = 32;
// The fakes expire 16 s after the flood: alone the instance is back to quiet
// about 30 s after the flood began; the bound leaves room for a loaded machine.
constexpr int kSettleMs = 120000;
constexpr int kQuietReads = 5; // in a row, 200 ms apart
// Resident memory the flood may add at most, and leave behind.
constexpr qint64 kMostExtraRssKiB = 150 * 1024;
constexpr qint64 kExtraRssAfterKiB = 60 * 1024;

// Sends crafted announcements from a lab host, paced, on a thread of its own
// so that the test can run commands meanwhile.
class Announcer final {
public:
  explicit Announcer(const QString &ns) : m_fd(lab_socket::udpIn(ns)) {}
  ~Announcer() {
    stop();
    if (m_fd >= 0)
      ::close(m_fd);
  }
  bool ok() const { return m_fd >= 0; }

  // Calls `make(i)` for i = 0, 1, ... and sends each datagram to the group:
  // `perSecond` of them for `duration`, then `laterPerSecond` until stopped.
  void run(std::function<QByteArray(int)> make, int perSecond, std::chrono::milliseconds duration,
           int laterPerSecond = 0) {
    stop();
    m_stop = false;
    m_thread = std::thread([this, make = std::move(make), perSecond, duration, laterPerSecond] {
      sockaddr_in group{};
      group.sin_family = AF_INET;
      group.sin_port = htons(ssdp::kDefaultPort);
      ::inet_pton(AF_INET, ssdp::kMulticastGroup, &group.sin_addr);
      const auto start = std::chrono::steady_clock::now();
      int sent = 0;
      while (!m_stop) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const double seconds = std::chrono::duration<double>(elapsed).count();
        const double first = std::chrono::duration<double>(duration).count();
        const int due =
            seconds < first ? int(seconds * perSecond) : int(first * perSecond + (seconds - first) * laterPerSecond);
        if (seconds >= first && laterPerSecond == 0)
          break;
        for (; sent < due && !m_stop; ++sent) {
          const QByteArray bytes = make(sent);
          ::sendto(m_fd, bytes.constData(), size_t(bytes.size()), 0, reinterpret_cast<const sockaddr *>(&group),
                   sizeof group);
          m_count = sent + 1;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  void stop() {
    m_stop = true;
    if (m_thread.joinable())
      m_thread.join();
  }
  int count() const { return m_count; }

private:
  int m_fd;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_count{0};
};

QByteArray announcement(const QString &token, const QString &address, const QString &name) {
  Device fake;
  fake.ip = {address};
  fake.port = 12101;
  fake.name = name;
  fake.deviceType = DeviceType::android;
  fake.token = token;
  return buildDatagram(SsdpMessageType::alive, fake, 15, ssdp::newDuid());
}

// The process's descriptors, less two kinds of socket that belong to the
// HTTP client and not to anything the flood makes us do: the subnet sweep's
// attempts still connecting to port 12100 (they come and go with its
// ten-second cycle; the fakes announce another port), and sockets whose
// connection the system has already ended while the client still holds
// them (its own test covers how long it may).
int descriptorsOf(qint64 pid) {
  QSet<QByteArray> live;
  for (const char *table : {"tcp", "udp", "unix", "netlink"}) {
    QFile file(QStringLiteral("/proc/%1/net/%2").arg(pid).arg(QLatin1String(table)));
    if (!file.open(QIODevice::ReadOnly))
      continue;
    const bool tcp = qstrcmp(table, "tcp") == 0;
    const bool unix = qstrcmp(table, "unix") == 0;
    for (const QByteArray &line : file.readAll().split('\n')) {
      const QList<QByteArray> fields = line.simplified().split(' ');
      // tcp/udp: sl local remote state ... inode (the tenth field);
      // unix: ... inode (the seventh); netlink: ... inode (the tenth)
      const qsizetype inodeAt = unix ? 6 : 9;
      if (fields.size() <= inodeAt)
        continue;
      if (tcp && fields[2].endsWith(":2F44") && fields[3] == "02")
        continue; // the sweep, connecting
      live.insert(fields[inodeAt]);
    }
  }
  int count = 0;
  const QString dir = QStringLiteral("/proc/%1/fd").arg(pid);
  for (const QString &fd : QDir(dir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
    char buffer[128] = {};
    const ssize_t length =
        ::readlink(QFile::encodeName(dir + QLatin1Char('/') + fd).constData(), buffer, sizeof buffer - 1);
    const QByteArray link(buffer, length > 0 ? length : 0);
    if (!link.startsWith("socket:[") || live.contains(link.mid(8, link.size() - 9)))
      ++count;
  }
  return count;
}

// What the process still holds, for a failure message: TCP sockets counted by
// state and remote port, other descriptors by kind.
QString describeDescriptors(qint64 pid) {
  QMap<QString, int> kinds;
  QFile tcp(QStringLiteral("/proc/%1/net/tcp").arg(pid));
  if (tcp.open(QIODevice::ReadOnly)) {
    for (const QByteArray &line : tcp.readAll().split('\n').mid(1)) {
      const QList<QByteArray> fields = line.simplified().split(' ');
      if (fields.size() > 3)
        ++kinds[QStringLiteral("tcp state %1 to port %2")
                    .arg(QString::fromLatin1(fields[3]))
                    .arg(fields[2].split(':').value(1).toInt(nullptr, 16))];
    }
  }
  const QString dir = QStringLiteral("/proc/%1/fd").arg(pid);
  for (const QString &fd : QDir(dir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
    const QString target = QFile::symLinkTarget(dir + QLatin1Char('/') + fd);
    ++kinds[QStringLiteral("fd ") + target.section(QLatin1Char(':'), 0, 0).section(QLatin1Char('/'), 0, 2)];
  }
  QStringList parts;
  for (auto it = kinds.cbegin(); it != kinds.cend(); ++it)
    parts << QStringLiteral("%1 × %2").arg(it.value()).arg(it.key());
  return parts.join(QStringLiteral(", "));
}

// Samples a process on a thread of its own while the test runs commands.
class Sampler final {
public:
  explicit Sampler(qint64 pid) : m_pid(pid) {
    m_thread = std::thread([this] {
      while (!m_stop) {
        m_descriptors = qMax(m_descriptors.load(), descriptorCount(m_pid));
        m_rss = qMax(m_rss.load(), rssKiB(m_pid));
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~Sampler() {
    m_stop = true;
    m_thread.join();
  }
  int mostDescriptors() const { return m_descriptors; }
  qint64 mostRssKiB() const { return m_rss; }

private:
  qint64 m_pid;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_descriptors{0};
  std::atomic<qint64> m_rss{0};
};

// The device a `serve --json` instance printed when it started, from the
// file its output goes to.
std::optional<ordered_json> startedIn(const QString &outputFile, int timeoutMs) {
  const QDeadlineTimer deadline(timeoutMs);
  while (!deadline.hasExpired()) {
    QFile file(outputFile);
    if (file.open(QIODevice::ReadOnly)) {
      while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (!line.startsWith("{\"event\":\"started\""))
          continue;
        try {
          return ordered_json::parse(line.toStdString())["device"];
        } catch (const std::exception &) {
        }
      }
    }
    QTest::qWait(100);
  }
  return std::nullopt;
}

QString describe(const LabResult &result, qint64 ms) {
  return QStringLiteral("exit %1 after %2 ms\nstdout: %3\nstderr: %4")
      .arg(result.exitCode)
      .arg(ms)
      .arg(QString::fromLocal8Bit(result.out.right(2000)), QString::fromLocal8Bit(result.err.right(2000)));
}

// The receiver's latest "peers" event shows `token` at `address`.
bool listsAt(LabHost &host, const std::string &token, const std::string &address) {
  const std::optional<ordered_json> peers = host.lastEvent("peers");
  if (!peers)
    return false;
  for (const ordered_json &device : (*peers)["devices"]) {
    if (device.value("token", "") == token)
      return device.value("realIp", ordered_json()).is_string() && device["realIp"] == address &&
             device["ip"] == ordered_json::array({address});
  }
  return false;
}

} // namespace

class TestLabFlood : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void initTestCase() {
    QString why;
    if (!Lab::available(&why))
      QSKIP(qPrintable(QStringLiteral("no lab here: ") + why));
  }

  // 20,000 fake peers in ten seconds, then a thousand a second, each with an
  // address on the lab's network that never answers: the real peer still
  // finds the instance and sends to it, and the instance's descriptors and
  // memory stay bounded and come back once the fakes expire.
  void floodOfFakePeers() {
    Lab lab(3);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &instance = lab.host(0);
    LabHost &real = lab.host(1);
    const QString output = instance.temp() + QStringLiteral("/serve.out");
    const QString dir = instance.temp() + QStringLiteral("/recv");
    QVERIFY(QDir().mkpath(dir));
    // Its peer list changes with every fake: nobody reads that as it goes.
    instance.setTosslyOutputFile(output);
    QVERIFY(instance.startTossly({QStringLiteral("serve"), QStringLiteral("--json"), QStringLiteral("--dir"), dir}));
    const std::optional<ordered_json> started = startedIn(output, 20000);
    QVERIFY2(started, instance.tosslyErrors().constData());
    const QString token = QString::fromStdString(started->value("token", ""));
    QVERIFY(!token.isEmpty());
    const QString file = real.temp() + QStringLiteral("/one-mib.bin");
    QVERIFY(writeRandomFile(file, kFileSize));
    const QByteArray sent = sha256Of(file);

    QTest::qWait(1500);
    const qint64 pid = instance.tosslyPid();
    const int quietDescriptors = descriptorsOf(pid);
    const qint64 quietRss = rssKiB(pid);

    Announcer attacker(lab.host(2).ns());
    QVERIFY(attacker.ok());
    auto fake = [](int i) {
      return announcement(QStringLiteral("fake-%1-%2").arg(i).arg(QRandomGenerator::global()->generate()),
                          QStringLiteral("10.77.0.%1").arg(64 + i % 190), QStringLiteral("fake %1").arg(i));
    };
    Sampler sampler(pid);
    QElapsedTimer flood;
    flood.start();
    attacker.run(fake, kFloodFirst / int(kFloodFirstTime.count()), kFloodFirstTime, kFloodRate);

    int round = 0;
    for (const auto at : {4s, 10s}) {
      while (flood.elapsed() < std::chrono::milliseconds(at).count())
        QTest::qWait(100);
      QElapsedTimer clock;
      clock.start();
      const LabResult result = real.runTossly(
          {QStringLiteral("send"), QStringLiteral("--to"), token, file, QStringLiteral("--json")}, 30000);
      const qint64 took = clock.elapsed();
      QVERIFY2(result.ok(), qPrintable(describe(result, took)));
      QVERIFY2(took < kSendWithinMs, qPrintable(describe(result, took)));
      qInfo("flood: 1 MiB sent by token in %lld ms, %d fakes announced so far", took, attacker.count());
      // Received files never overwrite each other: one more each time.
      ++round;
      QTRY_COMPARE_WITH_TIMEOUT(QDir(dir).entryList(QDir::Files).size(), round, 5000);
      for (const QString &name : QDir(dir).entryList(QDir::Files))
        QCOMPARE(sha256Of(dir + QLatin1Char('/') + name), sent);
    }
    while (flood.elapsed() < std::chrono::milliseconds(kFloodFirstTime + kFloodRest).count())
      QTest::qWait(100);
    attacker.stop();
    QVERIFY2(attacker.count() > kFloodFirst, qPrintable(QString::number(attacker.count())));
    QVERIFY(instance.tosslyRunning());
    QVERIFY2(
        sampler.mostDescriptors() <= kMostDescriptors,
        qPrintable(
            QStringLiteral("%1 descriptors at most (%2 before)").arg(sampler.mostDescriptors()).arg(quietDescriptors)));
    QVERIFY2(!kResidentMemoryTells || sampler.mostRssKiB() - quietRss <= kMostExtraRssKiB,
             qPrintable(QStringLiteral("%1 KiB at most (%2 before)").arg(sampler.mostRssKiB()).arg(quietRss)));

    // The fakes expire 16 s after they were heard; what they started ends
    // by its time-outs.
    // The count is a snapshot of sockets that come and go: settled means
    // at or below the bound on several reads in a row, by the wall clock.
    QElapsedTimer settle;
    settle.start();
    int quietReads = 0;
    while (quietReads < kQuietReads && settle.elapsed() < kSettleMs) {
      quietReads = descriptorsOf(pid) <= quietDescriptors + kDescriptorsAfter ? quietReads + 1 : 0;
      QTest::qWait(200);
    }
    QVERIFY2(quietReads == kQuietReads,
             qPrintable(QStringLiteral("%1 descriptors (%2 before) %3 ms after the flood: %4")
                            .arg(descriptorsOf(pid))
                            .arg(quietDescriptors)
                            .arg(settle.elapsed())
                            .arg(describeDescriptors(pid))));
    qInfo("flood: settled %lld ms after the flood began", flood.elapsed());
    QVERIFY2(!kResidentMemoryTells || rssKiB(pid) - quietRss <= kExtraRssAfterKiB,
             qPrintable(QStringLiteral("%1 KiB (%2 before)").arg(rssKiB(pid)).arg(quietRss)));
    qInfo("flood: %d datagrams, at most %d descriptors (%d quiet), at most %lld KiB (%lld quiet)", attacker.count(),
          sampler.mostDescriptors(), quietDescriptors, sampler.mostRssKiB(), quietRss);
  }

  // A host that announces a real peer's token with its own address takes
  // nothing: the instance keeps the real peer, a fresh `tossly send` to the
  // token reaches the real peer, and a token two hosts claim without either
  // answering is refused with both named.
  void tokenClaimedByAnotherHost() {
    QElapsedTimer clock;
    clock.start();
    Lab lab(4);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &instance = lab.host(0);
    LabHost &real = lab.host(1);
    LabHost &attackerHost = lab.host(2);
    LabHost &sender = lab.host(3);
    const QString dir = real.temp() + QStringLiteral("/recv");
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(real.startTossly({QStringLiteral("serve"), QStringLiteral("--json"), QStringLiteral("--dir"), dir}));
    const std::optional<ordered_json> realStarted = real.nextEvent("started", 20000);
    QVERIFY2(realStarted, real.tosslyErrors().constData());
    const std::string token = (*realStarted)["device"].value("token", "");
    QVERIFY(!token.empty());
    QVERIFY(instance.startTossly({QStringLiteral("serve"), QStringLiteral("--json")}));
    QVERIFY(instance.nextEvent("started", 20000));
    const std::string realAddress = real.address().toStdString();
    QVERIFY(instance.waitForEvent([&](const ordered_json &) { return listsAt(instance, token, realAddress); }, 20000));
    // Confirmed: the real peer answered the instance as its token.
    QTRY_VERIFY_WITH_TIMEOUT(instance.log().contains(" confirmed at " + real.address().toUtf8()), 20000);

    qInfo("identity: real peer listed after %lld ms", clock.elapsed());
    Announcer attacker(attackerHost.ns());
    QVERIFY(attacker.ok());
    const QString stolen = QString::fromStdString(token);
    attacker.run([&](int) { return announcement(stolen, attackerHost.address(), QStringLiteral("not the real one")); },
                 10, 60s);
    QTest::qWait(3000);
    QVERIFY(listsAt(instance, token, realAddress));
    QCOMPARE(instance.log().count("claimed from " + attackerHost.address().toUtf8() + ", refused: confirmed at " +
                                  real.address().toUtf8()),
             1);

    qInfo("identity: claims refused after %lld ms", clock.elapsed());
    // A fresh instance hears both at once; only the real one answers as the token.
    const QString file = sender.temp() + QStringLiteral("/note.bin");
    QVERIFY(writeRandomFile(file, 4096));
    const LabResult result = sender.runTossly(
        {QStringLiteral("send"), QStringLiteral("--to"), stolen, file, QStringLiteral("--json")}, 30000);
    QVERIFY2(result.ok(), qPrintable(describe(result, 0)));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir + QStringLiteral("/note.bin")), 5000);
    QCOMPARE(sha256Of(dir + QStringLiteral("/note.bin")), sha256Of(file));

    qInfo("identity: sent after %lld ms", clock.elapsed());
    // Two hosts claim a token and neither answers as it: no guess.
    attacker.run(
        [&](int i) {
          return announcement(QStringLiteral("disputed-token"),
                              i % 2 ? QStringLiteral("10.77.0.201") : QStringLiteral("10.77.0.200"),
                              QStringLiteral("disputed"));
        },
        20, 60s);
    const LabResult refused = sender.runTossly(
        {QStringLiteral("send"), QStringLiteral("--to"), QStringLiteral("disputed-token"), file}, 30000);
    attacker.stop();
    QVERIFY2(refused.exitCode != 0, qPrintable(describe(refused, 0)));
    QVERIFY2(refused.err.contains("two hosts claim disputed-token: 10.77.0.20") &&
                 refused.err.contains("10.77.0.200") && refused.err.contains("10.77.0.201") &&
                 refused.err.contains("not sending"),
             qPrintable(describe(refused, 0)));
  }
};

QTEST_GUILESS_MAIN(TestLabFlood)
#include "tst_lab_flood.moc"
