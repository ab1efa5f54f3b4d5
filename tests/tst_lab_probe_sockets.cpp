// The subnet sweep's connection attempts end with their requests: an
// instance sweeping a /24 where nothing answers holds no socket in SYN-SENT
// between sweeps. Needs root; nothing leaves the lab's namespaces.
#include "support/lab.h"

#include <QElapsedTimer>
#include <QTest>

namespace {

// Every address of the lab's /24 but the host's own gets a neighbour entry
// for a MAC nobody has: the probes' SYNs go out and are never answered (no
// refusal, no "no route to host"), as on a LAN of hosts that drop them.
constexpr auto kNobodysMac = "02:00:5e:00:de:ad";
constexpr int kSweepMs = 10000;
constexpr int kSampleMs = 250;
// Two sweeps and a bit: the first begins when the instance starts.
constexpr int kObserveMs = 2 * kSweepMs + 3000;
// A sweep keeps up to 128 probes in flight; a sweep shows as a rise to most of them.
constexpr int kManyProbes = 100;
// The probes in flight and, for a moment, those that just timed out: never more.
constexpr int kMostProbes = 2 * 128;

int synSentCount(LabHost &host) {
  QByteArray output;
  if (host.exec({QStringLiteral("ss"), QStringLiteral("-Htn"), QStringLiteral("state"), QStringLiteral("syn-sent")},
                &output) != 0)
    return -1;
  return int(output.count('\n'));
}

} // namespace

class TestLabProbeSockets : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void initTestCase() {
    QString why;
    if (!Lab::available(&why))
      QSKIP(qPrintable(QStringLiteral("no lab here: ") + why));
  }

  void synSentFallsToZeroBetweenSweeps() {
    Lab lab(2);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &host = lab.host(0);
    QVERIFY(host.dropMulticast(true));
    QVERIFY(lab.host(1).dropMulticast(true));
    const QString own = host.address();
    const QString prefix = own.left(own.lastIndexOf(QLatin1Char('.')) + 1);
    QByteArray neighbours;
    for (int last = 1; last <= 254; ++last) {
      const QString address = prefix + QString::number(last);
      if (address != own)
        neighbours += "neigh replace " + address.toLatin1() + " lladdr " + kNobodysMac + " dev eth0 nud permanent\n";
    }
    const LabResult added =
        host.run({QStringLiteral("ip"), QStringLiteral("-batch"), QStringLiteral("-")}, 10000, neighbours);
    QVERIFY2(added.exitCode == 0, added.err.constData());

    QVERIFY(host.startTossly({QStringLiteral("serve"), QStringLiteral("--json")}));
    QVERIFY(host.nextEvent("started", 20000));

    // Sampled over two sweeps: each one fills SYN-SENT, and it must empty
    // again before the next one starts.
    QList<int> samples;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kObserveMs) {
      const int count = synSentCount(host);
      QVERIFY2(count >= 0, "ss failed");
      samples.append(count);
      QTest::qWait(kSampleMs);
    }
    QVERIFY(host.tosslyRunning());
    QString shown;
    for (const int count : std::as_const(samples))
      shown += QString::number(count) + QLatin1Char(' ');

    // A sweep shows as a rise to most of the /24; a second rise counts only
    // once SYN-SENT has been empty in between.
    int maximum = 0;
    int sweepsSeen = 0;
    bool emptied = true;
    for (const int count : std::as_const(samples)) {
      maximum = qMax(maximum, count);
      if (emptied && count >= kManyProbes) {
        ++sweepsSeen;
        emptied = false;
      } else if (count == 0) {
        emptied = true;
      }
    }
    QVERIFY2(maximum >= kManyProbes, qPrintable(QStringLiteral("no sweep seen: ") + shown));
    QVERIFY2(maximum <= kMostProbes, qPrintable(QStringLiteral("too many at once: ") + shown));
    QVERIFY2(sweepsSeen >= 2, qPrintable(QStringLiteral("SYN-SENT not empty between sweeps: ") + shown));
  }
};

QTEST_GUILESS_MAIN(TestLabProbeSockets)
#include "tst_lab_probe_sockets.moc"
