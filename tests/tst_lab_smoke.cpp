// Checks the lab fixture itself (tests/support/lab.h) and tests/lab/lab.sh:
// the hosts reach each other only through the lab's bridge, the network
// faults really cut what they claim to, and nothing outlives a lab. Every
// tossly here runs inside a lab namespace.
#include "support/lab.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <unistd.h>

namespace {

// A pid counts as alive if /proc still lists it, except for a zombie: that has ended and only
// waits to be reaped by its parent, so killed processes are reported dead even before that.
bool processAlive(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly))
    return false;
  // The command name stands in parentheses and may itself hold spaces or a ')', so the state
  // letter is found from the last ')'. In "42 (sh) Z 1" that is index 6, and index 8 gives Z.
  const QByteArray line = stat.readAll();
  return line.mid(line.lastIndexOf(')') + 2, 1) != "Z";
}

// The dash after the name keeps labs apart whose names share a beginning: "tlab42-1" must not
// match "tlab42-10-h1".
QStringList labNamespaces(const QString &labName) {
  QStringList found;
  for (const QString &ns : lab_command::namespaces()) {
    if (ns.startsWith(labName + QLatin1Char('-')))
      found.append(ns);
  }
  return found;
}

// A pid that no process has now: that of a child that has just ended.
qint64 deadPid() {
  QProcess child;
  child.start(QStringLiteral("true"), {});
  child.waitForFinished();
  return child.processId() > 0 ? child.processId() : 999999;
}

QString tokenOf(const ordered_json &json) { return QString::fromStdString(json.value("token", "")); }

// One UDP datagram from `host`, through bash's /dev/udp.
void sendUdp(LabHost &host, const QString &address) {
  // The path is a redirection that bash itself turns into a socket, hence bash and not sh. The
  // single short write makes one datagram, which lets callers expect a packet count to rise by
  // exactly 1. The exit code is not looked at here; callers judge by that count.
  host.exec({QStringLiteral("bash"), QStringLiteral("-c"), QStringLiteral("echo x > /dev/udp/%1/1900").arg(address)});
}

} // namespace

// Each test builds its own Lab as a local. A failed QVERIFY or QCOMPARE returns from the test
// function, so the lab's destructor runs on that path too. Most tests bring up an instance with
// serve() and then probe it from another host with info().
class TestLabSmoke : public QObject {
  Q_OBJECT

  // Starts `tossly serve --json` on `host` and returns its device.
  static std::optional<ordered_json> serve(LabHost &host) {
    // An empty result stands for both failures, a start that was refused and a start event that
    // did not come within 20 s. Waiting for the event means that callers probe an instance which
    // has reported itself started.
    if (!host.startTossly({QStringLiteral("serve"), QStringLiteral("--json")}))
      return std::nullopt;
    const auto started = host.nextEvent("started", 20000);
    if (!started) {
      qWarning("no started event; stderr: %s", host.tosslyErrors().constData());
      return std::nullopt;
    }
    return (*started)["device"];
  }

  // The exit code is passed on instead of a bool, so that tests can ask for exactly 1 when a host
  // cannot be reached. A run that the fixture refuses gives -1 and cannot pass for that.
  static int info(LabHost &from, const QString &address) {
    const LabResult result = from.runTossly({QStringLiteral("info"), address});
    if (result.exitCode != 0)
      qInfo("info %s: %s", qPrintable(address), result.err.trimmed().constData());
    return result.exitCode;
  }

private Q_SLOTS:
  void initTestCase() {
    // A skip in initTestCase skips the whole class, so a machine that cannot make namespaces
    // reports a skip and not a row of failures.
    QString why;
    if (!Lab::available(&why))
      QSKIP(qPrintable(QStringLiteral("no lab here: ") + why));
    if (qEnvironmentVariableIsEmpty("TOSSLY_BIN"))
      QSKIP("TOSSLY_BIN is not set");
  }

  // The namespaces some tests make by hand belong to this (living) process,
  // so a later Lab would not take them for stale ones.
  void cleanup() {
    // Runs after each test, failed ones included. The tags match the names made in
    // scriptBuildsAndRemovesLabs and removesLabsOfDeadProcesses, such as tlab42-script-h1 and
    // tlab42-999-h1. With this process's pid in the prefix, a test run going on beside this one
    // keeps its namespaces.
    for (const char *tag : {"-script-", "-999-"}) {
      for (const QString &ns : lab_command::namespaces()) {
        if (ns.startsWith(QStringLiteral("tlab%1").arg(::getpid()) + QLatin1String(tag)))
          lab_command::removeNamespace(ns);
      }
    }
  }

  void hostsReachEachOtherAndNothingOutlivesTheLab() {
    // Declared outside the inner block because they are checked after its end, when the lab's
    // destructor has run.
    QString name;
    qint64 tosslyPid = 0;
    qint64 orphanPid = 0;
    {
      Lab lab(2);
      QVERIFY2(lab.ok(), qPrintable(lab.error()));
      name = lab.name();
      QVERIFY(name.startsWith(QStringLiteral("tlab%1-").arg(::getpid())));
      QCOMPARE(lab.size(), 2);
      // Two hosts and the bridge, which has a namespace of its own.
      QCOMPARE(labNamespaces(name).size(), 3);
      LabHost &server = lab.host(0);
      LabHost &client = lab.host(1);
      QCOMPARE(server.address(), QStringLiteral("10.77.0.11"));
      QCOMPARE(client.address(), QStringLiteral("10.77.0.12"));
      QVERIFY(server.home() != client.home());
      // With snooping on, a bridge may forward group traffic only to ports where it has seen a
      // membership. Off, it floods multicast to all ports, so discovery does not depend on what
      // the bridge has learned.
      const LabResult bridge =
          lab_command::run({QStringLiteral("ip"), QStringLiteral("-n"), lab.bridgeNamespace(), QStringLiteral("-d"),
                            QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("br0")});
      QVERIFY2(bridge.out.contains("mcast_snooping 0"), bridge.out.constData());
      QByteArray routes;
      QCOMPARE(client.exec({QStringLiteral("ip"), QStringLiteral("route"), QStringLiteral("show"),
                            QStringLiteral("224.0.0.0/4")},
                           &routes),
               0);
      QVERIFY2(routes.contains("dev eth0"), routes.constData());

      const auto device = serve(server);
      QVERIFY(device);
      // Compared with the whole array: an additional address, such as one from outside the lab,
      // fails the test just as a wrong one does.
      QVERIFY2((*device)["ip"] == ordered_json::array({"10.77.0.11"}), device->dump().c_str());
      // `ip netns exec` and `env` exec into tossly: the pid is tossly's own.
      QFile comm(QStringLiteral("/proc/%1/comm").arg(server.tosslyPid()));
      QVERIFY(comm.open(QIODevice::ReadOnly));
      QCOMPARE(comm.readAll().trimmed(), QByteArray("tossly"));
      QVERIFY(server.lastEvent("started"));
      // Guards the check above: a lookup that succeeded for whatever name it was given would fail
      // here.
      QVERIFY(!server.lastEvent("bogus"));

      // Taken before the query, so that the rise afterwards shows the query left through the lab's
      // interface.
      const quint64 sentBefore = client.sentPacketsOn(QStringLiteral("eth0"));
      // A just-started instance sweeps its whole /24 at once; on a loaded
      // machine the first answer may miss the 2 s connect limit.
      LabResult answer;
      for (int attempt = 0; attempt < 3 && !answer.ok(); ++attempt)
        answer = client.runTossly({QStringLiteral("info"), QStringLiteral("10.77.0.11")});
      QVERIFY2(answer.ok(), answer.err.constData());
      const ordered_json infoJson = json_read::parse(answer.out);
      // The token from the server's own start event must come back over the network, which ties
      // the answer to this instance.
      QCOMPARE(tokenOf(infoJson), tokenOf(*device));
      QVERIFY(client.sentPacketsOn(QStringLiteral("eth0")) > sentBefore);
      QVERIFY(server.sentPacketsOn(QStringLiteral("eth0")) > 0);
      QVERIFY(!server.log().isEmpty());

      // The pid is kept from before the kill, since the check afterwards needs the number of the
      // process that ended.
      const qint64 killed = server.tosslyPid();
      server.killTossly();
      QVERIFY(!server.tosslyRunning());
      QVERIFY(!processAlive(killed));
      QCOMPARE(info(client, server.address()), 1);

      // What the destructor has to end: a running tossly, and a process that
      // has left the one that started it.
      QVERIFY(serve(server));
      tosslyPid = server.tosslyPid();
      QByteArray out;
      // The shell prints the pid of its background job and exits, which leaves the sleep without
      // its parent. The redirection keeps the sleep off the output that carries the pid.
      QCOMPARE(client.exec(
                   {QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("sleep 600 >/dev/null 2>&1 & echo $!")},
                   &out),
               0);
      // The number also holds out here, because a network namespace does not give its processes
      // pids of their own. Output that is not a number becomes 0, which has no /proc entry and
      // fails the check below.
      orphanPid = out.trimmed().toLongLong();
      // Both must live right up to the end of the block, or their absence after it would prove
      // nothing about the destructor.
      QVERIFY(processAlive(tosslyPid));
      QVERIFY(processAlive(orphanPid));
    }
    QCOMPARE(labNamespaces(name), QStringList());
    QVERIFY(!processAlive(tosslyPid));
    QVERIFY(!processAlive(orphanPid));
  }

  void interruptEndsTossly() {
    Lab lab(1);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    QVERIFY(serve(lab.host(0)));
    QCOMPARE(lab.host(0).interruptTossly(), 0);
    QVERIFY(!lab.host(0).tosslyRunning());
  }

  void silencedHostCannotBeReached() {
    Lab lab(2);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &server = lab.host(0);
    QVERIFY(serve(server));
    // The host must answer before the fault, or the failure after it would say nothing about the
    // drop.
    QCOMPARE(info(lab.host(1), server.address()), 0);

    QVERIFY(server.dropAll(true));
    QVERIFY(server.ruleset().contains("iifname \"eth0\" drop"));
    QCOMPARE(info(lab.host(1), server.address()), 1);
    // The instance still runs, so it was the drop that made the probe fail and not a dead server.
    QVERIFY(server.tosslyRunning());

    QVERIFY(server.dropAll(false));
    QVERIFY(!server.ruleset().contains("drop"));
    QCOMPARE(info(lab.host(1), server.address()), 0);
  }

  void downLinkCannotBeReached() {
    Lab lab(2);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &server = lab.host(0);
    QVERIFY(serve(server));
    QByteArray routes;

    QVERIFY(server.setLinkUp(false));
    QCOMPARE(info(lab.host(1), server.address()), 1);

    QVERIFY(server.setLinkUp(true));
    // Linux discards an interface's routes when its link goes down, and the multicast route is not
    // one the kernel brings back by itself. Bringing the link up has to restore it as well.
    QCOMPARE(server.exec(
                 {QStringLiteral("ip"), QStringLiteral("route"), QStringLiteral("show"), QStringLiteral("224.0.0.0/4")},
                 &routes),
             0);
    QVERIFY2(routes.contains("dev eth0"), routes.constData());
    QCOMPARE(info(lab.host(1), server.address()), 0);
  }

  void blockedPortCannotBeReached() {
    Lab lab(2);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &server = lab.host(0);
    QVERIFY(serve(server));

    // The instance listens on this port. The probe from the other host must fail while the
    // server's probe of itself succeeds, which shows that the service is up and only the way in
    // over the network is cut.
    QVERIFY(server.dropTcpPort(12100, true));
    QCOMPARE(info(lab.host(1), server.address()), 1);
    // Loopback is left alone.
    QCOMPARE(info(server, QStringLiteral("127.0.0.1")), 0);

    QVERIFY(server.dropTcpPort(12100, false));
    QCOMPARE(info(lab.host(1), server.address()), 0);
  }

  void multicastDropCountsNothing() {
    Lab lab(2);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &host = lab.host(0);
    const QString group = QStringLiteral("239.255.255.250");
    // Exact counts work because no tossly runs in this test. The four datagrams below must give 1,
    // 1, 2 and 3: the second is dropped and must not be counted as sent.
    QCOMPARE(host.sentPacketsOn(), quint64(0));

    sendUdp(host, group);
    QCOMPARE(host.sentPacketsOn(), quint64(1));

    QVERIFY(host.dropMulticast(true));
    QVERIFY(host.ruleset().contains("ip daddr 224.0.0.0/4 drop"));
    sendUdp(host, group);
    QCOMPARE(host.sentPacketsOn(), quint64(1));
    // Only group traffic is dropped.
    sendUdp(host, lab.host(1).address());
    // The ARP exchange that a first datagram to a neighbour needs must not show in this count, or
    // it would be more than 2.
    QCOMPARE(host.sentPacketsOn(), quint64(2));

    QVERIFY(host.dropMulticast(false));
    QVERIFY(!host.ruleset().contains("224.0.0.0/4"));
    sendUdp(host, group);
    QCOMPARE(host.sentPacketsOn(), quint64(3));
  }

  void secondNetworkAndNewAddress() {
    Lab lab(2);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &server = lab.host(0);
    LabHost &client = lab.host(1);
    // The other subnet makes the kernel choose eth1 for 10.78.0.x, while 10.77.0.x stays on eth0.
    QVERIFY(lab.addSecondNetwork(0, QStringLiteral("eth1"), QStringLiteral("10.78.0.1/24")));
    QVERIFY(lab.addSecondNetwork(1, QStringLiteral("eth1"), QStringLiteral("10.78.0.2/24")));
    QCOMPARE(server.addressOn(QStringLiteral("eth1")), QStringLiteral("10.78.0.1"));

    // Each interface has its own count (no tossly runs yet: the lab is quiet).
    sendUdp(client, QStringLiteral("10.78.0.1"));
    QCOMPARE(client.sentPacketsOn(QStringLiteral("eth1")), quint64(1));
    QCOMPARE(client.sentPacketsOn(QStringLiteral("eth0")), quint64(0));

    QVERIFY(serve(server));
    QCOMPARE(info(client, QStringLiteral("10.78.0.1")), 0);
    // The datagram above already made the count 1, so only a higher one shows that the probe used
    // eth1.
    QVERIFY(client.sentPacketsOn(QStringLiteral("eth1")) > 1);

    // The address changes under a running instance, and the last probe must reach it at the new
    // one without a restart.
    QVERIFY(server.setAddress(QStringLiteral("10.77.0.50")));
    QCOMPARE(server.address(), QStringLiteral("10.77.0.50"));
    QByteArray addresses;
    QCOMPARE(server.exec({QStringLiteral("ip"), QStringLiteral("-4"), QStringLiteral("-o"), QStringLiteral("address"),
                          QStringLiteral("show"), QStringLiteral("eth0")},
                         &addresses),
             0);
    // The kernel's own list is checked too: the new address has to replace the old one, not join
    // it.
    QVERIFY2(addresses.contains("10.77.0.50/24") && !addresses.contains("10.77.0.11"), addresses.constData());
    QCOMPARE(info(client, QStringLiteral("10.77.0.50")), 0);
  }

  void refusesToRunOutsideTheLab() {
    Lab lab(1);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &host = lab.host(0);

    // An interface the lab did not make (a veth pair inside the host).
    QCOMPARE(host.exec({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("stray0"),
                        QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"),
                        QStringLiteral("stray1")}),
             0);
    // The expected warning has to be announced before the call that logs it. Each announcement
    // covers one message, and one that never comes fails the test, so it is repeated for each
    // refused call.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("refused: .*did not make: stray")));
    QVERIFY(!host.startTossly({QStringLiteral("serve")}));
    QVERIFY(!host.tosslyRunning());

    // No namespace at all.
    QVERIFY(lab_command::run({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("del"), host.ns()}).ok());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("refused: .*does not exist")));
    QVERIFY(!host.startTossly({QStringLiteral("serve")}));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("refused: .*does not exist")));
    QCOMPARE(host.runTossly({QStringLiteral("--help")}).exitCode, -1);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("does not exist")));
    QCOMPARE(host.exec({QStringLiteral("true")}), -1);
  }

  void removesLabsOfDeadProcesses() {
    // The pid in a lab's name decides its fate: a name whose process is gone is stale, one whose
    // process lives is left alone. The two names here differ in just that.
    const QString stale = QStringLiteral("tlab%1-0").arg(deadPid());
    const QString live = QStringLiteral("tlab%1-999").arg(::getpid());
    for (const QString &ns :
         {stale + QStringLiteral("-br"), stale + QStringLiteral("-h1"), live + QStringLiteral("-h1")})
      QVERIFY(lab_command::run({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("add"), ns}).ok());
    qint64 sleeper = 0;
    // A process inside the stale namespace makes the cleanup harder, since it must end as well.
    // Started detached, it is not tied to a QProcess object that would end it.
    QVERIFY(QProcess::startDetached(QStringLiteral("ip"),
                                    {QStringLiteral("netns"), QStringLiteral("exec"), stale + QStringLiteral("-h1"),
                                     QStringLiteral("sleep"), QStringLiteral("600")},
                                    QString(), &sleeper));
    // The start returns before ip has entered the namespace. Without this wait the lab below could
    // clean up too early, when the sleeper is not yet listed there.
    QTRY_VERIFY(!lab_command::run({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("pids"),
                                   stale + QStringLiteral("-h1")})
                     .out.isEmpty());

    {
      // Building a Lab is what triggers the cleanup, so the stale names must be gone as soon as it
      // is up.
      Lab lab(1);
      QVERIFY2(lab.ok(), qPrintable(lab.error()));
      QCOMPARE(labNamespaces(stale), QStringList());
      QVERIFY(!processAlive(sleeper));
      // Still this process's own.
      QCOMPARE(labNamespaces(live), QStringList{live + QStringLiteral("-h1")});
    }
    lab_command::removeNamespace(live + QStringLiteral("-h1"));
    QCOMPARE(labNamespaces(live), QStringList());
  }

  void scriptBuildsAndRemovesLabs() {
    const QString script = QFINDTESTDATA("lab/lab.sh");
    if (script.isEmpty())
      QSKIP("tests/lab/lab.sh not found");
    auto lab = [&](const QStringList &arguments) {
      return lab_command::run(QStringList{QStringLiteral("bash"), script} + arguments, 30000);
    };
    const QString name = QStringLiteral("tlab%1-script").arg(::getpid());

    // The second round meets a lab that already exists. It must succeed too, and the count below
    // must still be 3 namespaces.
    for (int round = 0; round < 2; ++round) {
      const LabResult up = lab({QStringLiteral("up"), name, QStringLiteral("2")});
      QVERIFY2(up.ok(), up.err.constData());
    }
    QCOMPARE(labNamespaces(name).size(), 3);
    const LabResult address =
        lab({QStringLiteral("exec"), name, QStringLiteral("h2"), QStringLiteral("ip"), QStringLiteral("-4"),
             QStringLiteral("-o"), QStringLiteral("address"), QStringLiteral("show"), QStringLiteral("eth0")});
    QVERIFY2(address.out.contains("10.77.0.12/24"), address.out.constData());
    // The host is given as a bare number here and as h2 above; the script has to take both forms.
    const LabResult route = lab({QStringLiteral("exec"), name, QStringLiteral("1"), QStringLiteral("ip"),
                                 QStringLiteral("route"), QStringLiteral("show"), QStringLiteral("224.0.0.0/4")});
    QVERIFY2(route.out.contains("dev eth0"), route.out.constData());
    const LabResult bridge =
        lab_command::run({QStringLiteral("ip"), QStringLiteral("-n"), name + QStringLiteral("-br"),
                          QStringLiteral("-d"), QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("br0")});
    QVERIFY2(bridge.out.contains("mcast_snooping 0"), bridge.out.constData());
    // The lab has only two hosts. The command itself would give 0, so the 1 comes from the script
    // turning down h3.
    QCOMPARE(lab({QStringLiteral("exec"), name, QStringLiteral("h3"), QStringLiteral("true")}).exitCode, 1);

    // The second removal finds nothing left and must still succeed.
    for (int round = 0; round < 2; ++round)
      QVERIFY(lab({QStringLiteral("down"), name}).ok());
    QCOMPARE(labNamespaces(name), QStringList());

    // The name needs a pid without a process, because clean is to remove only labs whose maker has
    // gone. One host and the bridge make the 2 namespaces expected below.
    const QString stale = QStringLiteral("tlab%1-script").arg(deadPid());
    QVERIFY(lab({QStringLiteral("up"), stale, QStringLiteral("1")}).ok());
    QCOMPARE(labNamespaces(stale).size(), 2);
    QVERIFY(lab({QStringLiteral("clean")}).ok());
    QCOMPARE(labNamespaces(stale), QStringList());
  }
};

QTEST_GUILESS_MAIN(TestLabSmoke)
#include "tst_lab_smoke.moc"
