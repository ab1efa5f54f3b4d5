// Who may send to an instance, seen from outside: `tossly serve --accept`,
// `tossly trust` and the key that makes a device known, with instances on
// hosts of a lab of network namespaces (tests/support/lab.h). Needs root;
// nothing leaves the lab's namespaces.
#include "support/lab.h"
#include "support/test_files.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTest>

#include <sys/stat.h>

namespace {

QString describe(const LabResult &result) {
  return QStringLiteral("exit %1\nstdout: %2\nstderr: %3")
      .arg(result.exitCode)
      .arg(QString::fromLocal8Bit(result.out), QString::fromLocal8Bit(result.err));
}

// The test opens these folders directly, so home() must be a path that the test process itself can
// reach, and not one known only to the host.
QString configOf(LabHost &host) { return host.home() + QStringLiteral("/.config/tossly"); }
QString downloadsOf(LabHost &host) { return host.home() + QStringLiteral("/Downloads"); }

// QDir sorts by name unless told otherwise, so the result can be compared with a list written in
// that order.
QStringList downloads(LabHost &host) {
  return QDir(downloadsOf(host)).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// The device token the host's instances announce, from its preferences.
QString tokenOf(LabHost &host) {
  // Empty when the file or the key is missing, as on a host where no instance has stored a token
  // yet. Read it after a command has run there.
  return QSettings(configOf(host) + QStringLiteral("/preferences.ini"), QSettings::IniFormat)
      .value(QStringLiteral("device_token"))
      .toString();
}

// The "3F2A 91C0 ..." of the certificate in the host's key file, as openssl reads it.
QString fingerprintOf(LabHost &host) {
  // The fingerprint is worked out with openssl and a hash made here, independent of what the
  // program prints, so the two can be checked against each other. It needs an existing key file
  // and gives an empty string when openssl fails.
  const LabResult der = lab_command::run({QStringLiteral("openssl"), QStringLiteral("x509"), QStringLiteral("-in"),
                                          configOf(host) + QStringLiteral("/identity.pem"), QStringLiteral("-outform"),
                                          QStringLiteral("DER")});
  if (!der.ok() || der.out.isEmpty())
    return {};
  const QString hex =
      QString::fromLatin1(QCryptographicHash::hash(der.out, QCryptographicHash::Sha256).toHex().toUpper());
  QStringList groups;
  // A SHA-256 hash is 32 bytes, or 64 hex digits, which makes 16 groups of four with a space
  // between them.
  for (qsizetype i = 0; i < hex.size(); i += 4)
    groups.append(hex.mid(i, 4));
  return groups.join(QLatin1Char(' '));
}

// How the receiver's session ended: "finished", "declined", ...; empty when
// none ended in time.
std::string finalSession(LabHost &receiver, int timeoutMs = 20000) {
  // Every session status other than "waiting" and "sending" counts as an end, so an unexpected one
  // is returned to the caller and fails its comparison at once. It is not waited over until the
  // timeout.
  const auto event = receiver.waitForEvent(
      [](const ordered_json &e) {
        const std::string status = e.value("status", "");
        return e.value("event", "") == "session" && status != "waiting" && status != "sending";
      },
      timeoutMs);
  return event ? event->value("status", "") : std::string();
}

// Writes `name` with a few random bytes into the host's temporary folder.
QString newFile(LabHost &host, const QString &name) {
  // The name is also the one the receiver should save under. An empty path means that the file
  // could not be written.
  const QString path = host.temp() + QLatin1Char('/') + name;
  return writeRandomFile(path, 4096) ? path : QString();
}

} // namespace

// Each test starts a receiver with one --accept setting and offers it files from other hosts.
// declines() covers the refused offers, while accepted ones are followed to the final session
// event and the saved file. Tokens and fingerprints are read from the hosts' own files, to be
// compared with what the program reports.
class TestLabTrust : public QObject {
  Q_OBJECT

  // Starts `tossly serve --json --accept WHO`, receiving into Downloads, and
  // checks that the start tells the setting.
  static bool serve(LabHost &host, const QString &who) {
    if (!host.startTossly({QStringLiteral("serve"), QStringLiteral("--json"), QStringLiteral("--accept"), who}))
      return false;
    // Waiting for the event means that a sender started after this call meets a receiver that has
    // reported its start. The causes of a failure are printed here, because callers see only
    // false.
    const auto started = host.nextEvent("started", 20000);
    if (!started) {
      qWarning("no started event; stderr: %s", host.tosslyErrors().constData());
      return false;
    }
    if (started->value("accept", "") != who.toStdString()) {
      qWarning("started with %s", started->dump().c_str());
      return false;
    }
    return true;
  }

  static LabResult send(LabHost &from, LabHost &to, const QString &file) {
    return from.runTossly({QStringLiteral("send"), QStringLiteral("--to"), to.address(), file}, 30000);
  }

  // A send that `receiver` declines: the sender fails saying so, the
  // receiver reports whose offer it declined, and the file is nowhere.
  static void declines(LabHost &from, LabHost &receiver, const QString &file) {
    // The order matters: the folder is listed before the send, and the token is read after it,
    // when the sender's instance has run. An empty token is ruled out first, since two empty ones
    // would compare as equal. A failed check leaves only this helper, so callers look at
    // currentTestFailed() and return.
    const QStringList before = downloads(receiver);
    const LabResult result = send(from, receiver, file);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains("receiver declined"), qPrintable(describe(result)));
    QVERIFY(!tokenOf(from).isEmpty());
    const auto declined = receiver.nextEvent("declined");
    QVERIFY2(declined, receiver.tosslyErrors().constData());
    QCOMPARE(QString::fromStdString(declined->value("token", "")), tokenOf(from));
    QVERIFY(!declined->value("reason", "").empty());
    QCOMPARE(downloads(receiver), before);
  }

  static ordered_json knownDevices(LabHost &host) {
    const LabResult list =
        host.runTossly({QStringLiteral("trust"), QStringLiteral("--list"), QStringLiteral("--json")});
    if (!list.ok()) {
      qWarning("%s", qPrintable(describe(list)));
      // The nullptr becomes a JSON null with size 0. Callers compare the size with 1 before they
      // read known[0], so a failed command stops them there.
      return nullptr;
    }
    return ordered_json::parse(list.out.toStdString());
  }

private Q_SLOTS:
  void initTestCase() {
    QString why;
    if (!Lab::available(&why))
      QSKIP(qPrintable(QStringLiteral("no lab here: ") + why));
    if (qEnvironmentVariableIsEmpty("TOSSLY_BIN"))
      QSKIP("TOSSLY_BIN is not set");
  }

  void noOneMaySend() {
    Lab lab(2);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &receiver = lab.host(0);
    LabHost &sender = lab.host(1);
    receiver.setHostName(QStringLiteral("receiver"));
    QVERIFY(serve(receiver, QStringLiteral("none")));

    // The key that makes this device known elsewhere is the user's alone.
    struct stat key = {};
    QCOMPARE(::stat(qPrintable(configOf(receiver) + QStringLiteral("/identity.pem")), &key), 0);
    // st_mode also holds the file type, so it is masked down to the permission bits: 0100600 &
    // 0777 is 0600. Any access for the group or others would fail the comparison.
    QCOMPARE(key.st_mode & 0777, mode_t(0600));

    declines(sender, receiver, newFile(sender, QStringLiteral("a.txt")));
    if (QTest::currentTestFailed())
      return;
    QCOMPARE(downloads(receiver), QStringList());
    const LabResult history = receiver.runTossly({QStringLiteral("history"), QStringLiteral("--json")});
    QVERIFY2(history.ok(), qPrintable(describe(history)));
    // A declined offer must leave no trace in the history either, so the list is empty and not one
    // entry marked as declined.
    QCOMPARE(history.out.trimmed(), QByteArray("[]"));
  }

  void knownDevicesOnly() {
    Lab lab(3);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &receiver = lab.host(0);
    LabHost &sender = lab.host(1);
    LabHost &impostor = lab.host(2);
    receiver.setHostName(QStringLiteral("receiver"));
    sender.setHostName(QStringLiteral("sender"));
    impostor.setHostName(QStringLiteral("impostor"));
    QVERIFY(serve(receiver, QStringLiteral("known")));
    const QString first = newFile(sender, QStringLiteral("first.txt"));
    const QString second = newFile(sender, QStringLiteral("second.txt"));

    // The same file from the same host is refused here and accepted further down. What the
    // receiver is told in between is the trust command, so the change can be put down to it.
    declines(sender, receiver, first);
    if (QTest::currentTestFailed())
      return;
    const QString token = tokenOf(sender);

    // Trusted from the receiver's host while its instance runs, reaching the
    // sender's own instance.
    QVERIFY(sender.startTossly({QStringLiteral("serve"), QStringLiteral("--json")}));
    QVERIFY(sender.nextEvent("started", 20000));
    const LabResult trust = receiver.runTossly({QStringLiteral("trust"), sender.address()});
    QVERIFY2(trust.ok(), qPrintable(describe(trust)));
    QElapsedTimer sinceTrust;
    sinceTrust.start();
    const QString fingerprint = fingerprintOf(sender);
    QVERIFY(!fingerprint.isEmpty());
    // The command has to show its user both the token and the fingerprint. The latter is compared
    // with the one openssl gave for the sender's own key file.
    QVERIFY2(trust.out.contains(fingerprint.toLatin1()) && trust.out.contains(token.toLatin1()), trust.out.constData());
    const ordered_json known = knownDevices(receiver);
    QCOMPARE(known.size(), size_t(1));
    QCOMPARE(known[0].value("name", ""), std::string("sender"));
    QCOMPARE(QString::fromStdString(known[0].value("token", "")), token);
    QCOMPARE(QString::fromStdString(known[0].value("fingerprint", "")), fingerprint);

    // The sender's next instance keeps its key; the running receiver has
    // read the list again within 2 s.
    sender.killTossly();
    // Waits only for what is left of the 2 seconds: if the checks above took 700 ms, it waits
    // 1300, and if they took longer than 2 seconds, it does not wait.
    QTest::qWait(int(qMax<qint64>(0, 2000 - sinceTrust.elapsed())));
    LabResult result = send(sender, receiver, first);
    QVERIFY2(result.ok(), qPrintable(describe(result)));
    QCOMPARE(finalSession(receiver), std::string("finished"));
    QCOMPARE(sha256Of(downloadsOf(receiver) + QStringLiteral("/first.txt")), sha256Of(first));

    // A new receiver instance reads the list at its start.
    QVERIFY(serve(receiver, QStringLiteral("known")));
    result = send(sender, receiver, second);
    QVERIFY2(result.ok(), qPrintable(describe(result)));
    QCOMPARE(finalSession(receiver), std::string("finished"));
    QCOMPARE(downloads(receiver), (QStringList{QStringLiteral("first.txt"), QStringLiteral("second.txt")}));

    // Another host announcing the known token, its server answering as it,
    // has not the key that goes with it.
    QVERIFY(QDir().mkpath(configOf(impostor)));
    {
      // Written before the impostor's first instance runs, so that it finds this token. The scope
      // ends the QSettings object, which writes the value to disk, and the "started" event below
      // confirms that it was taken over.
      QSettings preferences(configOf(impostor) + QStringLiteral("/preferences.ini"), QSettings::IniFormat);
      preferences.setValue(QStringLiteral("device_token"), token);
    }
    QVERIFY(impostor.startTossly({QStringLiteral("serve"), QStringLiteral("--json")}));
    const auto started = impostor.nextEvent("started", 20000);
    QVERIFY(started);
    QCOMPARE(QString::fromStdString((*started)["device"].value("token", "")), token);
    // Here declines() compares the reported token with the impostor's, which is the known one. So
    // the receiver names a token from its list and still refuses, which shows that the token alone
    // is not enough.
    declines(impostor, receiver, newFile(impostor, QStringLiteral("third.txt")));
    if (QTest::currentTestFailed())
      return;
    QCOMPARE(downloads(receiver), (QStringList{QStringLiteral("first.txt"), QStringLiteral("second.txt")}));
  }

  void askWithoutTerminalDeclinesAtOnce() {
    Lab lab(2);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &receiver = lab.host(0);
    LabHost &sender = lab.host(1);
    receiver.setHostName(QStringLiteral("receiver"));
    QVERIFY(serve(receiver, QStringLiteral("ask")));
    const QString file = newFile(sender, QStringLiteral("a.txt"));

    QElapsedTimer clock;
    clock.start();
    declines(sender, receiver, file);
    if (QTest::currentTestFailed())
      return;
    // Far from the minute an unanswered question waits.
    QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
    // The offer is reported even though nobody can answer it, so a program reading the events
    // learns what was refused.
    const auto offer = receiver.lastEvent("offer");
    QVERIFY(offer);
    QCOMPARE(offer->value("fileCount", 0), 1);
  }

  void askOnTerminalAlwaysAccepts() {
    Lab lab(2);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &receiver = lab.host(0);
    LabHost &sender = lab.host(1);
    sender.setHostName(QStringLiteral("sender"));
    // Set before serve() starts the process, so the instance can ask its question on a terminal.
    // The test above runs the same setting without one.
    receiver.setTosslyOnTerminal(true);
    QVERIFY(serve(receiver, QStringLiteral("ask")));
    const QString first = newFile(sender, QStringLiteral("first.txt"));
    const QString second = newFile(sender, QStringLiteral("second.txt"));

    // Started in the background because the sender waits for the answer. A call that blocks until
    // it ends would keep the test from typing that answer.
    QVERIFY(sender.startTossly({QStringLiteral("send"), QStringLiteral("--to"), receiver.address(), first}));
    const auto offer = receiver.nextEvent("offer", 20000);
    QVERIFY2(offer, sender.tosslyErrors().constData());
    QCOMPARE(offer->value("sender", ""), std::string("sender"));
    QCOMPARE(QString::fromStdString(offer->value("token", "")), tokenOf(sender));
    // Both flags must be true: the sender has proved its key and may be remembered. A missing flag
    // counts as false, and the whole offer is printed on failure.
    QVERIFY2(offer->value("verified", false) && offer->value("canRemember", false), offer->dump().c_str());
    QCOMPARE((*offer)["files"][0].value("name", ""), std::string("first.txt"));
    QVERIFY(receiver.writeToTossly("a\n"));
    const auto answered = receiver.nextEvent("answered");
    QVERIFY(answered);
    QCOMPARE(answered->value("answer", ""), std::string("acceptAlways"));
    QCOMPARE(sender.waitForTossly(), 0);
    QCOMPARE(finalSession(receiver), std::string("finished"));
    QCOMPARE(sha256Of(downloadsOf(receiver) + QStringLiteral("/first.txt")), sha256Of(first));
    // The answer alone must have put the sender on the list, with no trust command run.
    const ordered_json known = knownDevices(receiver);
    QCOMPARE(known.size(), size_t(1));
    QCOMPARE(QString::fromStdString(known[0].value("token", "")), tokenOf(sender));

    // Known now: no question.
    const LabResult result = send(sender, receiver, second);
    QVERIFY2(result.ok(), qPrintable(describe(result)));
    // Stops at whichever comes first, a new offer or the end of the session. An offer has no
    // "finished" status, so a question asked again fails the comparison below and is not passed
    // over.
    const auto next = receiver.waitForEvent([](const ordered_json &e) {
      const std::string name = e.value("event", "");
      const std::string status = e.value("status", "");
      return name == "offer" || (name == "session" && status != "waiting" && status != "sending");
    });
    QVERIFY(next);
    QCOMPARE(next->value("status", ""), std::string("finished"));
    QCOMPARE(sha256Of(downloadsOf(receiver) + QStringLiteral("/second.txt")), sha256Of(second));
  }
};

QTEST_GUILESS_MAIN(TestLabTrust)
#include "tst_lab_trust.moc"
