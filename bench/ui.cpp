// The window program's cost: time from process start to the first frame,
// peak RSS, and CPU use while the window is shown and idle (the scanning
// ripple running) and while it is hidden in the tray. Runs the real program
// (real platform, no peers) in-process, after moving this process into a
// lab host's network namespace (needs root); run it under Xvfb:
//
//   xvfb-run -a -s "-screen 0 1280x800x24" build/bench/bench_ui [SECONDS]
#include "page/zephyn_app.h"
#include "support/coro_wait.h"
#include "support/lab.h"
#include "support/ui/ui_lab.h"
#include "view/watcher/window_watcher.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QQuickWindow>
#include <QTest>

#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int kDefaultSeconds = 30;
// Time for the start to settle (network side, first announcements) before
// the idle measurement.
constexpr int kSettleMs = 3000;

// Seconds since this process was started by the kernel.
double secondsSinceProcessStart() {
  QFile stat(QStringLiteral("/proc/self/stat"));
  if (!stat.open(QIODevice::ReadOnly))
    return -1;
  const QByteArray line = stat.readAll();
  const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
  // Field 22 of the file (starttime) is the 20th after the command name.
  const double startTicks = fields.value(19).toDouble();
  timespec now = {};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9 - startTicks / double(::sysconf(_SC_CLK_TCK));
}

double cpuSeconds() {
  rusage usage = {};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU use over `seconds` of the event loop running, in % of one core.
double cpuPercentOver(int seconds) {
  QElapsedTimer wall;
  const double before = cpuSeconds();
  wall.start();
  QTest::qWait(seconds * 1000);
  return 100.0 * (cpuSeconds() - before) / (double(wall.nsecsElapsed()) / 1e9);
}

qint64 peakRssKiB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly))
    return -1;
  for (const QByteArray &line : status.readAll().split('\n')) {
    if (line.startsWith("VmHWM:"))
      return line.mid(6).trimmed().split(' ').value(0).toLongLong();
  }
  return -1;
}

} // namespace

int main(int argc, char **argv) {
  const int seconds = argc > 1 ? qMax(1, atoi(argv[1])) : kDefaultSeconds;
  QString why;
  if (!Lab::available(&why)) {
    std::fprintf(stderr, "bench_ui: needs a lab of network namespaces: %s\n", qPrintable(why));
    return 1;
  }
  Lab lab(1);
  if (!lab.ok() || !ui_lab::enterNamespace(lab.host(0).ns(), lab.host(0).address(), &why)) {
    std::fprintf(stderr, "bench_ui: no lab: %s\n", qPrintable(lab.ok() ? why : lab.error()));
    return 1;
  }
  // The program's own folders and identity, as a fresh user's.
  qputenv("HOME", lab.host(0).home().toLocal8Bit());
  qputenv("TMPDIR", lab.host(0).temp().toLocal8Bit());
  qunsetenv("XDG_CONFIG_HOME");
  qunsetenv("XDG_DATA_HOME");

  // Building the lab is not the program's start: measured apart.
  const double labReady = secondsSinceProcessStart();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("tossly"));
  QApplication::setQuitOnLastWindowClosed(false);
  ZephynApp zephyn;
  double firstFrame = -1;
  QObject::connect(&zephyn, &ZephynApp::firstFrame, &zephyn, [&] { firstFrame = secondsSinceProcessStart(); });
  runTask(zephyn.start(), 60000);
  QTest::qWait(kSettleMs);

  const double shown = cpuPercentOver(seconds);
  zephyn.windowWatcher().requestClose();
  QTest::qWait(500);
  const double hidden = cpuPercentOver(seconds);

  std::printf("first frame: %.0f ms after the program's start (%.0f ms after the process's, %.0f ms of which "
              "building the lab)\n",
              (firstFrame - labReady) * 1000, firstFrame * 1000, labReady * 1000);
  std::printf("peak RSS: %.1f MiB\n", double(peakRssKiB()) / 1024);
  std::printf("CPU, window shown and idle, %d s: %.2f %% of a core\n", seconds, shown);
  std::printf("CPU, hidden in the tray, %d s: %.2f %% of a core\n", seconds, hidden);
  return 0;
}
