// Discovery and presence end to end: tossly instances on hosts of a lab of
// network namespaces (tests/support/lab.h), as users would run them on one
// LAN. Needs root; nothing leaves the lab's namespaces.
#include "support/lab.h"

#include <QElapsedTimer>
#include <QTest>

#include <functional>

namespace {

// A sanitized build runs several times slower, and more so on a loaded
// machine: every bound on how soon something happens is that much looser
// there. Even loosened, a departure bound stays far below expiry (16 s).
#ifdef TOSSLY_SANITIZE
constexpr int kSlowdown = 3;
#else
constexpr int kSlowdown = 1;
#endif
constexpr int slow(int ms) { return ms * kSlowdown; }

using Peers = std::vector<ordered_json>;

Peers peersIn(const ordered_json &event) {
  Peers peers;
  for (const ordered_json &device : event.value("devices", ordered_json::array()))
    peers.push_back(device);
  return peers;
}

const ordered_json *find(const Peers &peers, const std::string &token) {
  for (const ordered_json &peer : peers) {
    if (peer.value("token", "") == token)
      return &peer;
  }
  return nullptr;
}

// Waits until the host's peer list satisfies `accept`; the list it printed
// last counts too.
bool waitForPeers(LabHost &host, const std::function<bool(const Peers &)> &accept, int timeoutMs) {
  if (const auto last = host.lastEvent("peers"); last && accept(peersIn(*last)))
    return true;
  return host
      .waitForEvent(
          [&](const ordered_json &event) { return event.value("event", "") == "peers" && accept(peersIn(event)); },
          timeoutMs)
      .has_value();
}

// The peer of `token` is listed with `realIp` confirmed.
std::function<bool(const Peers &)> listsConfirmed(const std::string &token, const std::string &realIp) {
  return [=](const Peers &peers) {
    const ordered_json *peer = find(peers, token);
    return peer && peer->value("realIp", ordered_json()) == realIp;
  };
}

std::function<bool(const Peers &)> lacks(const std::string &token) {
  return [=](const Peers &peers) { return find(peers, token) == nullptr; };
}

// The lines of the host's log that mention `needle`, for failure messages.
QByteArray logLinesWith(const LabHost &host, const QByteArray &needle) {
  QByteArray lines;
  for (const QByteArray &line : host.log().split('\n')) {
    if (line.contains(needle))
      lines += line + '\n';
  }
  return lines;
}

} // namespace

class TestLabDiscovery : public QObject {
  Q_OBJECT

  // Starts `tossly serve --json` on each host and gives their tokens.
  static std::vector<std::string> serveAll(Lab &lab, const QProcessEnvironment &env = {}) {
    std::vector<std::string> tokens;
    for (int i = 0; i < lab.size(); ++i) {
      if (!lab.host(i).startTossly({QStringLiteral("serve"), QStringLiteral("--json")}, env))
        return {};
    }
    for (int i = 0; i < lab.size(); ++i) {
      const auto started = lab.host(i).nextEvent("started", 20000);
      if (!started)
        return {};
      tokens.push_back((*started)["device"].value("token", ""));
    }
    return tokens;
  }

private Q_SLOTS:
  void initTestCase() {
    QString why;
    if (!Lab::available(&why))
      QSKIP(qPrintable(QStringLiteral("no lab here: ") + why));
  }

  void threeInstancesFindEachOtherByMulticast() {
    Lab lab(3);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    const auto tokens = serveAll(lab);
    QCOMPARE(int(tokens.size()), 3);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        if (i == j)
          continue;
        QVERIFY2(waitForPeers(lab.host(i), listsConfirmed(tokens[j], lab.host(j).address().toStdString()),
                              slow(3000) - int(clock.elapsed())),
                 qPrintable(QStringLiteral("host %1 does not list host %2").arg(i).arg(j)));
      }
      QVERIFY(!find(peersIn(*lab.host(i).lastEvent("peers")), tokens[i]));
    }
    QVERIFY2(clock.elapsed() < slow(2000), qPrintable(QStringLiteral("took %1 ms").arg(clock.elapsed())));
  }

  void sweepFindsPeersWithoutMulticast() {
    Lab lab(2);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    // Host 0 also sits on a second network, where nobody answers.
    QVERIFY(lab.addSecondNetwork(0, QStringLiteral("eth1"), QStringLiteral("10.78.0.1/24")));
    for (int i = 0; i < 2; ++i)
      QVERIFY(lab.host(i).dropMulticast(true));
    QVERIFY(lab.host(0).dropMulticast(true, QStringLiteral("eth1")));

    const auto tokens = serveAll(lab);
    QCOMPARE(int(tokens.size()), 2);
    QVERIFY(waitForPeers(lab.host(0), listsConfirmed(tokens[1], lab.host(1).address().toStdString()), 12000));
    QVERIFY(waitForPeers(lab.host(1), listsConfirmed(tokens[0], lab.host(0).address().toStdString()), 12000));
    // Its own sweep's answer (which may come after the peer's request) fixes
    // the local address the sweeps keep to.
    QTRY_VERIFY_WITH_TIMEOUT(lab.host(0).log().contains("loop discovery localRealIp " + lab.host(0).address().toUtf8()),
                             12000);

    // From then on host 0 sweeps only the block its peer answered in. Once
    // the first sweep's client is gone (with its unanswered connection
    // attempts), a whole later sweep sends nothing out of eth1.
    QTest::qWait(11000);
    const quint64 before = lab.host(0).sentPacketsOn(QStringLiteral("eth1"));
    QTest::qWait(10500);
    QCOMPARE(lab.host(0).sentPacketsOn(QStringLiteral("eth1")), before);
  }

  void killedInstanceLeavesAtOnce() {
    Lab lab(3);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    const auto tokens = serveAll(lab);
    QCOMPARE(int(tokens.size()), 3);
    // Every survivor lists both others first, so that what it lists at the end
    // tells what the departure changed.
    for (int i = 0; i < 2; ++i) {
      for (int j = 0; j < 3; ++j) {
        if (j != i)
          QVERIFY2(
              waitForPeers(lab.host(i), listsConfirmed(tokens[j], lab.host(j).address().toStdString()), slow(5000)),
              qPrintable(QStringLiteral("host %1 does not list host %2").arg(i).arg(j)));
      }
    }
    // Let the liveness links settle.
    QTRY_VERIFY_WITH_TIMEOUT(lab.host(0).log().contains("alive monitor event --> " + lab.host(2).address().toUtf8()),
                             slow(5000));
    QTRY_VERIFY_WITH_TIMEOUT(lab.host(1).log().contains("alive monitor event --> " + lab.host(2).address().toUtf8()),
                             slow(5000));

    lab.host(2).killTossly(SIGKILL);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 2; ++i) {
      const bool gone = waitForPeers(lab.host(i), lacks(tokens[2]), slow(2000) - int(clock.elapsed()));
      if (!gone)
        qInfo("host %d's log about the killed host:\n%s", i,
              logLinesWith(lab.host(i), lab.host(2).address().toUtf8()).constData());
      QVERIFY2(gone, qPrintable(QStringLiteral("host %1 still lists the killed host").arg(i)));
    }
    QVERIFY(clock.elapsed() < slow(2000));
    // The survivors still list each other.
    QVERIFY(find(peersIn(*lab.host(0).lastEvent("peers")), tokens[1]));
    QVERIFY(find(peersIn(*lab.host(1).lastEvent("peers")), tokens[0]));
  }

  void lostLinkWhileAnsweringStays() {
    Lab lab(2);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    const auto tokens = serveAll(lab);
    QCOMPARE(int(tokens.size()), 2);
    const QByteArray peerAddress = lab.host(1).address().toUtf8();
    QVERIFY(waitForPeers(lab.host(0), listsConfirmed(tokens[1], peerAddress.toStdString()), slow(5000)));
    QTRY_VERIFY_WITH_TIMEOUT(lab.host(0).log().contains("alive monitor event --> " + peerAddress), slow(5000));

    // Host 1 drops every liveness connection but keeps answering ping.
    QCOMPARE(lab.host(1).exec({QStringLiteral("ss"), QStringLiteral("-K"), QStringLiteral("-tn"),
                               QStringLiteral("( sport = :12110 or dport = :12110 )")}),
             0);
    QTRY_VERIFY_WITH_TIMEOUT(lab.host(0).log().contains("alive monitor leave " + peerAddress), slow(5000));
    // The link is made again and the peer never left the list.
    QTRY_VERIFY_WITH_TIMEOUT(lab.host(0).log().count("alive monitor event --> " + peerAddress) >= 2, slow(5000));
    QVERIFY(find(peersIn(*lab.host(0).lastEvent("peers")), tokens[1]));
    QTest::qWait(1000);
    QVERIFY(find(peersIn(*lab.host(0).lastEvent("peers")), tokens[1]));
  }

  void silentPeerExpires() {
    Lab lab(2);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    const auto tokens = serveAll(lab);
    QCOMPARE(int(tokens.size()), 2);
    QVERIFY(waitForPeers(lab.host(0), listsConfirmed(tokens[1], lab.host(1).address().toStdString()), slow(5000)));

    // Host 1's process lives on, but nothing of it reaches the network.
    QVERIFY(lab.host(1).dropAll(true));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(waitForPeers(lab.host(0), lacks(tokens[1]), 30000));
    // Expired after 16 s of silence, counted from its last announcement
    // (at most 4 s before the cut), checked every 4 s.
    QVERIFY2(clock.elapsed() >= 15000 - 4000 && clock.elapsed() <= 16000 + 4000 + 1000,
             qPrintable(QStringLiteral("gone after %1 ms").arg(clock.elapsed())));
    QVERIFY(lab.host(1).tosslyRunning());
  }

  void interfaceDownAndBackWithNewAddress() {
    Lab lab(2);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    const auto tokens = serveAll(lab);
    QCOMPARE(int(tokens.size()), 2);
    QVERIFY(waitForPeers(lab.host(0), listsConfirmed(tokens[1], lab.host(1).address().toStdString()), slow(5000)));

    QVERIFY(lab.host(0).setLinkUp(false));
    const auto down = lab.host(0).waitForEvent(
        [](const ordered_json &event) {
          return event.value("event", "") == "network" && !event.value("connected", true);
        },
        slow(8000));
    QVERIFY(down);
    QTRY_VERIFY_WITH_TIMEOUT(lab.host(0).log().contains("ssdp stop"), slow(2000));
    // The list is kept while discovery is stopped.
    QVERIFY(find(peersIn(*lab.host(0).lastEvent("peers")), tokens[1]));

    QVERIFY(lab.host(0).setAddress(QStringLiteral("10.77.0.99")));
    QVERIFY(lab.host(0).setLinkUp(true));
    const auto up = lab.host(0).waitForEvent(
        [](const ordered_json &event) {
          return event.value("event", "") == "network" && event.value("connected", false);
        },
        slow(8000));
    QVERIFY(up);
    QVERIFY((*up)["localIps"] == ordered_json::array({"10.77.0.99"}));
    QTRY_VERIFY_WITH_TIMEOUT(lab.host(0).log().contains("ssdpProvider start device -> Device(ip: [10.77.0.99]"),
                             slow(3000));
    // The peer learns the new address.
    QVERIFY(waitForPeers(lab.host(1), listsConfirmed(tokens[0], "10.77.0.99"), slow(12000)));
  }

  void chosenInterfacesOnly() {
    Lab lab(2);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    QVERIFY(lab.addSecondNetwork(0, QStringLiteral("eth1"), QStringLiteral("10.78.0.1/24")));
    QProcessEnvironment env;
    env.insert(QStringLiteral("TOSSLY_INTERFACES"), QStringLiteral("eth0"));
    const quint64 before = lab.host(0).sentPacketsOn(QStringLiteral("eth1"));
    const auto tokens = serveAll(lab, env);
    QCOMPARE(int(tokens.size()), 2);
    QVERIFY(waitForPeers(lab.host(1), listsConfirmed(tokens[0], lab.host(0).address().toStdString()), slow(5000)));
    QTest::qWait(6000); // an announcement, a search and a sweep later
    QCOMPARE(lab.host(0).sentPacketsOn(QStringLiteral("eth1")), before);
    const auto started = lab.host(0).lastEvent("started");
    QVERIFY(started && (*started)["device"]["ip"] == ordered_json::array({lab.host(0).address().toStdString()}));

    // Without the choice the same host does use eth1.
    const int exitCode = lab.host(0).interruptTossly();
    QVERIFY2(exitCode == 0, lab.host(0).tosslyErrors().constData());
    QVERIFY(lab.host(0).startTossly({QStringLiteral("serve"), QStringLiteral("--json")}));
    QVERIFY(lab.host(0).nextEvent("started", 20000));
    QTRY_VERIFY_WITH_TIMEOUT(lab.host(0).sentPacketsOn(QStringLiteral("eth1")) > before, slow(8000));
  }

  void peersCommandLists() {
    Lab lab(2);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    QVERIFY(lab.host(0).startTossly({QStringLiteral("serve"), QStringLiteral("--json")}));
    const auto started = lab.host(0).nextEvent("started", 20000);
    QVERIFY(started);
    const LabResult result = lab.host(1).runTossly(
        {QStringLiteral("peers"), QStringLiteral("--json"), QStringLiteral("--wait"), QStringLiteral("2")});
    QCOMPARE(result.exitCode, 0);
    const ordered_json peers = ordered_json::parse(result.out.toStdString());
    QCOMPARE(int(peers.size()), 1);
    QVERIFY(peers[0]["token"] == (*started)["device"]["token"]);
    QVERIFY(peers[0]["realIp"] == lab.host(0).address().toStdString());

    const LabResult text =
        lab.host(1).runTossly({QStringLiteral("peers"), QStringLiteral("--wait"), QStringLiteral("2")});
    QCOMPARE(text.exitCode, 0);
    QVERIFY2(text.out.contains(lab.host(0).address().toUtf8()), text.out.constData());
  }

  // Two machines of one name on the LAN, as `tossly send` finds them: a name
  // nobody has fails, a name two peers answer to is refused with both
  // listed, a token reaches its one peer. Each instance has an address of its
  // own here: instances sharing one address and port could not all hear the
  // unicast answers to a search.
  void sendFindsPeersByNameAndToken() {
    Lab lab(3);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    const QString twin = QStringLiteral("Twin PC");
    for (int i = 0; i < 2; ++i) {
      lab.host(i).setHostName(twin);
      QVERIFY(lab.host(i).startTossly(
          {QStringLiteral("serve"), QStringLiteral("--json"), QStringLiteral("--dir"), lab.host(i).temp() + "/in"}));
    }
    std::vector<std::string> tokens;
    for (int i = 0; i < 2; ++i) {
      const auto started = lab.host(i).nextEvent("started", 20000);
      QVERIFY2(started, lab.host(i).tosslyErrors().constData());
      QCOMPARE(QString::fromStdString((*started)["device"].value("name", "")), twin);
      tokens.push_back((*started)["device"].value("token", ""));
    }
    LabHost &sender = lab.host(2);

    const LabResult nobody = sender.runTossly({QStringLiteral("send"), QStringLiteral("--to"),
                                               QStringLiteral("nobody-here"), QStringLiteral("--wait"),
                                               QStringLiteral("1"), QStringLiteral("--text"), QStringLiteral("x")});
    QCOMPARE(nobody.exitCode, 1);
    QVERIFY2(nobody.err.contains("no peer named \"nobody-here\""), nobody.err.constData());

    const LabResult ambiguous =
        sender.runTossly({QStringLiteral("send"), QStringLiteral("--to"), twin, QStringLiteral("--wait"),
                          QStringLiteral("10"), QStringLiteral("--text"), QStringLiteral("x")},
                         30000);
    QVERIFY2(ambiguous.exitCode == 1, ambiguous.err.constData());
    QVERIFY2(ambiguous.err.contains("2 peers are named \"" + twin.toUtf8() + "\""), ambiguous.err.constData());
    for (int i = 0; i < 2; ++i) {
      QVERIFY2(ambiguous.err.contains(QByteArray::fromStdString(tokens[i])), ambiguous.err.constData());
      QVERIFY2(ambiguous.err.contains(lab.host(i).address().toUtf8()), ambiguous.err.constData());
    }
    // Nothing was offered to either.
    for (int i = 0; i < 2; ++i)
      QVERIFY(!lab.host(i).lastEvent("session"));

    const LabResult byToken = sender.runTossly(
        {QStringLiteral("send"), QStringLiteral("--to"), QString::fromStdString(tokens[0]), QStringLiteral("--wait"),
         QStringLiteral("10"), QStringLiteral("--json"), QStringLiteral("--text"), QStringLiteral("by token")},
        30000);
    QVERIFY2(byToken.exitCode == 0, byToken.err.constData());
    QVERIFY2(byToken.out.contains("\"status\":\"finished\""), byToken.out.constData());
    const auto finished = lab.host(0).waitForEvent(
        [](const ordered_json &event) {
          return event.value("event", "") == "session" && event.value("status", "") == "finished";
        },
        10000);
    QVERIFY2(finished, lab.host(0).tosslyErrors().constData());
    QVERIFY(!lab.host(1).lastEvent("session"));
  }
};

QTEST_GUILESS_MAIN(TestLabDiscovery)
#include "tst_lab_discovery.moc"
