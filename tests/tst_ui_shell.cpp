// The program a person starts, `zephyn_client`, run as a process: one
// instance per user, and a stale socket left by a killed one never blocks
// the next start. Runs under Xvfb, the program inside a lab host's network
// namespace (needs root). Quitting from the tray menu needs a tray, which
// Xvfb has not: not tested here.
#include "support/lab.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QTest>

#include <memory>

namespace {

constexpr int kStartMs = 30000;

QString clientBinary() { return qEnvironmentVariable("ZEPHYN_CLIENT_BIN"); }

} // namespace

class TestUiShell : public QObject {
  Q_OBJECT

  // Starts zephyn_client on `host` with the host's home and temporary
  // folders, the display of this process, and nothing else of its network.
  std::unique_ptr<QProcess> startClient(LabHost &host) {
    QString why;
    if (!lab_command::isLabNamespace(host.ns(), &why)) {
      qWarning("not starting zephyn_client: %s", qPrintable(why));
      return nullptr;
    }
    auto process = std::make_unique<QProcess>();
    lab_command::dieWithParent(*process);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QStringLiteral("ip"),
                   {QStringLiteral("netns"), QStringLiteral("exec"), host.ns(), QStringLiteral("env"),
                    QStringLiteral("HOME=") + host.home(), QStringLiteral("TMPDIR=") + host.temp(), clientBinary()});
    if (!process->waitForStarted(5000))
      return nullptr;
    return process;
  }

  // Waits until the instance's log says its network side is up, or it ended.
  bool waitUntilUp(LabHost &host, QProcess &process, int starts) {
    const QDeadlineTimer deadline(kStartMs);
    while (!deadline.hasExpired() && process.state() == QProcess::Running) {
      if (host.log().count("Network side started") >= starts)
        return true;
      process.waitForFinished(100);
    }
    return false;
  }

private Q_SLOTS:
  void initTestCase() {
    QString why;
    QVERIFY2(Lab::available(&why), qPrintable(QStringLiteral("the shell test needs a lab: ") + why));
    QVERIFY2(!clientBinary().isEmpty(), "ZEPHYN_CLIENT_BIN is not set");
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "no display: run under xvfb-run");
  }

  void secondStartExitsAndAKilledInstanceLeavesNoBlock() {
    Lab lab(1);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &host = lab.host(0);

    auto first = startClient(host);
    QVERIFY(first);
    QVERIFY2(waitUntilUp(host, *first, 1), host.log().constData());

    // A second start hands over to the first and ends with 1.
    const LabResult second =
        host.run({QStringLiteral("env"), QStringLiteral("DISPLAY=") + qEnvironmentVariable("DISPLAY"), clientBinary()},
                 kStartMs);
    QCOMPARE(second.exitCode, 1);
    QCOMPARE(first->state(), QProcess::Running);

    // Killed, the first leaves its socket behind; the next start is not fooled by it.
    first->kill();
    QVERIFY(first->waitForFinished(5000));
    auto third = startClient(host);
    QVERIFY(third);
    QVERIFY2(waitUntilUp(host, *third, 2), host.log().constData());
    QCOMPARE(third->state(), QProcess::Running);
    third->kill();
    QVERIFY(third->waitForFinished(5000));
  }
};

QTEST_GUILESS_MAIN(TestUiShell)
#include "tst_ui_shell.moc"
