// The program a person starts, `zephyn_client`, run as a process: one
// instance per user, and a stale socket left by a killed one never blocks
// the next start; and what closing its window does under a real window
// manager (icewm), with and without a tray. Runs under Xvfb, the program
// inside a lab host's network namespace (needs root). Quitting from the
// tray menu ends the process at once: not tested here.
#include "support/lab.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

namespace {

constexpr int kStartMs = 30000;
// A tray that comes up after the window is found by the tray's recheck,
// every 10 s.
constexpr int kTrayMs = 20000;
constexpr int kWindowManagerMs = 10000;
constexpr int kTransferMs = 30000;

QString clientBinary() { return qEnvironmentVariable("ZEPHYN_CLIENT_BIN"); }

// Polls `condition` until it holds or `timeoutMs` ran out; the event loop runs meanwhile.
bool waitFor(const std::function<bool()> &condition, int timeoutMs) {
  const QDeadlineTimer deadline(timeoutMs);
  while (!condition()) {
    if (deadline.hasExpired())
      return false;
    QTest::qWait(100);
  }
  return true;
}

// The window's state as the window manager keeps it (WM_STATE): "Normal",
// "Iconic", or "Withdrawn" (also when the property is gone).
QString windowManagerState(const QString &window) {
  const LabResult result =
      lab_command::run({QStringLiteral("xprop"), QStringLiteral("-id"), window, QStringLiteral("WM_STATE")});
  const QRegularExpressionMatch match =
      QRegularExpression(QStringLiteral("window state: (\\w+)")).match(QString::fromUtf8(result.out));
  return match.hasMatch() ? match.captured(1) : QStringLiteral("Withdrawn");
}

} // namespace

class TestUiShell : public QObject {
  Q_OBJECT

  std::unique_ptr<QProcess> m_displayHolder;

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

  // The program's main window (the one of 1000 pixels or more across), found by its process.
  QString mainWindowOf(qint64 pid) {
    const LabResult found = lab_command::run(
        {QStringLiteral("xdotool"), QStringLiteral("search"), QStringLiteral("--pid"), QString::number(pid)});
    for (const QString &window : QString::fromUtf8(found.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
      const LabResult geometry =
          lab_command::run({QStringLiteral("xdotool"), QStringLiteral("getwindowgeometry"), window.trimmed()});
      const QRegularExpressionMatch size =
          QRegularExpression(QStringLiteral("Geometry: (\\d+)x")).match(QString::fromUtf8(geometry.out));
      if (size.hasMatch() && size.captured(1).toInt() >= 1000)
        return window.trimmed();
    }
    return {};
  }

  // icewm on this display, its tray switched on or off.
  std::unique_ptr<QProcess> startWindowManager(const QString &config, bool tray) {
    QFile preferences(config + QStringLiteral("/preferences"));
    if (!preferences.open(QIODevice::WriteOnly))
      return nullptr;
    preferences.write(QByteArray("TaskBarEnableSystemTray=") + (tray ? "1" : "0") +
                      "\nShowTaskBar=1\nTaskBarShowMailboxStatus=0\nTaskBarShowNetStatus=0\n"
                      "TaskBarShowCPUStatus=0\nTaskBarShowMEMStatus=0\nSplash=\"\"\n");
    preferences.close();
    auto wm = std::make_unique<QProcess>();
    lab_command::dieWithParent(*wm);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ICEWM_PRIVCFG"), config);
    wm->setProcessEnvironment(environment);
    wm->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    wm->setStandardOutputFile(QProcess::nullDevice());
    wm->start(QStringLiteral("icewm"), {});
    if (!wm->waitForStarted(5000))
      return nullptr;
    const bool up = waitFor(
        [] {
          return lab_command::run(
                     {QStringLiteral("xprop"), QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
              .out.contains("window id");
        },
        kWindowManagerMs);
    return up ? std::move(wm) : nullptr;
  }

  void stopWindowManager(QProcess &wm) {
    wm.terminate();
    if (!wm.waitForFinished(5000))
      wm.kill();
    wm.waitForFinished(5000);
    // The next manager must not take the old one's root properties for its own.
    lab_command::run({QStringLiteral("xprop"), QStringLiteral("-root"), QStringLiteral("-remove"),
                      QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
  }

  // A second start: hands over to the first and ends with 1.
  void startAgain(LabHost &host) {
    const LabResult second =
        host.run({QStringLiteral("env"), QStringLiteral("DISPLAY=") + qEnvironmentVariable("DISPLAY"), clientBinary()},
                 kStartMs);
    QCOMPARE(second.exitCode, 1);
  }

private Q_SLOTS:
  void initTestCase() {
    QString why;
    QVERIFY2(Lab::available(&why), qPrintable(QStringLiteral("the shell test needs a lab: ") + why));
    QVERIFY2(!clientBinary().isEmpty(), "ZEPHYN_CLIENT_BIN is not set");
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "no display: run under xvfb-run");
    // The X server starts over whenever its last client leaves, and refuses
    // connections meanwhile: one client stays connected throughout, so that
    // a window manager started after another program ended finds it up.
    m_displayHolder = std::make_unique<QProcess>();
    lab_command::dieWithParent(*m_displayHolder);
    connect(m_displayHolder.get(), &QProcess::readyReadStandardOutput, m_displayHolder.get(),
            [this] { m_displayHolder->readAllStandardOutput(); });
    m_displayHolder->start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("-spy")});
    QVERIFY2(m_displayHolder->waitForStarted(5000) && m_displayHolder->waitForReadyRead(5000),
             "xprop did not reach the display: scripts/install-deps.sh installs it");
  }

  void cleanupTestCase() {
    if (m_displayHolder) {
      m_displayHolder->kill();
      m_displayHolder->waitForFinished(5000);
    }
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

  // Where the desktop shows no tray, closing the window (its own close
  // button, the window manager's close) minimizes it: it stays in the
  // taskbar (Iconic, not withdrawn), and the program goes on receiving.
  // With a tray it is withdrawn into it. Either way a second start brings
  // it back.
  void closingMinimizesWithoutATrayAndHidesWithOne_data() {
    QTest::addColumn<bool>("tray");
    QTest::newRow("no tray") << false;
    QTest::newRow("tray") << true;
  }

  void closingMinimizesWithoutATrayAndHidesWithOne() {
    QFETCH(bool, tray);
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("icewm")).isEmpty(),
             "icewm not found: scripts/install-deps.sh installs it");
    QTemporaryDir config;
    QVERIFY(config.isValid());
    auto wm = startWindowManager(config.path(), tray);
    QVERIFY2(wm, "icewm did not come up");
    auto stopWm = qScopeGuard([&] { stopWindowManager(*wm); });

    Lab lab(2);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &host = lab.host(0);
    LabHost &peer = lab.host(1);
    auto client = startClient(host);
    QVERIFY(client);
    auto killClient = qScopeGuard([&] {
      client->kill();
      client->waitForFinished(5000);
    });
    QVERIFY2(waitUntilUp(host, *client, 1), host.log().constData());
    const QByteArray trayLine = tray ? "Tray icon shown" : "Failed to init tray";
    QVERIFY2(waitFor([&] { return host.log().contains(trayLine); }, kTrayMs), host.log().constData());
    const QString window = mainWindowOf(client->processId());
    QVERIFY2(!window.isEmpty(), "no window of 1000 pixels across");
    QTRY_COMPARE_WITH_TIMEOUT(windowManagerState(window), QStringLiteral("Normal"), kWindowManagerMs);
    const QString closed = tray ? QStringLiteral("Withdrawn") : QStringLiteral("Iconic");

    // The frame's own close button, at the window's top right.
    QVERIFY(
        lab_command::run({QStringLiteral("xdotool"), QStringLiteral("mousemove"), QStringLiteral("--window"), window,
                          QStringLiteral("976"), QStringLiteral("24"), QStringLiteral("click"), QStringLiteral("1")})
            .ok());
    QTRY_COMPARE_WITH_TIMEOUT(windowManagerState(window), closed, kWindowManagerMs);
    QCOMPARE(client->state(), QProcess::Running);

    if (!tray) {
      // Minimized, it is awake: a file sent to it arrives, and brings it forward.
      const QString file = peer.temp() + QStringLiteral("/while-minimized.txt");
      QFile out(file);
      QVERIFY(out.open(QIODevice::WriteOnly));
      out.write(QByteArray(4096, 'm'));
      out.close();
      const LabResult sent =
          peer.runTossly({QStringLiteral("send"), QStringLiteral("--to"), host.address(), file}, kTransferMs);
      QVERIFY2(sent.ok(), sent.err.constData());
      QVERIFY(QFile::exists(host.home() + QStringLiteral("/Downloads/while-minimized.txt")));
      QTRY_COMPARE_WITH_TIMEOUT(windowManagerState(window), QStringLiteral("Normal"), kWindowManagerMs);
    } else {
      startAgain(host);
      QTRY_COMPARE_WITH_TIMEOUT(windowManagerState(window), QStringLiteral("Normal"), kWindowManagerMs);
    }

    // The window manager's close.
    QVERIFY(lab_command::run({QStringLiteral("icesh"), QStringLiteral("-w"), window, QStringLiteral("close")}).ok());
    QTRY_COMPARE_WITH_TIMEOUT(windowManagerState(window), closed, kWindowManagerMs);
    QCOMPARE(client->state(), QProcess::Running);
    startAgain(host);
    QTRY_COMPARE_WITH_TIMEOUT(windowManagerState(window), QStringLiteral("Normal"), kWindowManagerMs);
    QCOMPARE(client->state(), QProcess::Running);
  }
};

QTEST_GUILESS_MAIN(TestUiShell)
#include "tst_ui_shell.moc"
