// The window program's cost, one row of the table a line:
//   - time from the program's start to the first frame, and RSS at start;
//   - CPU use while the window is shown and idle with two peers on its row
//     (the scanning ripple running), and while it is hidden in the tray;
//   - with a history of 10,000 stored entries in 1,000 sessions (pictures
//     among them: 200 paths to large pictures), the peak RSS and the
//     longest frame while scrolling the history from top to bottom with the
//     mouse wheel, and again jumping 600 px a frame.
// Runs the real program (real platform) in-process, after moving this
// process into the first host of a three-host lab (needs root); the two
// other hosts run `tossly serve` (TOSSLY_BIN, by default the one built next
// to this bench). Run it under Xvfb with software OpenGL:
//
//   LIBGL_ALWAYS_SOFTWARE=1 xvfb-run -a -s "-screen 0 1280x800x24"
//     build/bench/bench_ui [SHOWN_SECONDS [HIDDEN_SECONDS]]
//
// Lines starting with "| " are the table's rows (bench/run.sh prints them).
#include "page/device_list_model.h"
#include "page/history_list_model.h"
#include "page/home_actions.h"
#include "page/zephyn_app.h"
#include "provider/receive_file_notifier.h"
#include "store/record_store.h"
#include "support/coro_wait.h"
#include "support/lab.h"
#include "support/lab_host.h"
#include "support/ui/ui_lab.h"
#include "view/watcher/window_watcher.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QLocale>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTimer>
#include <QWheelEvent>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int kDefaultShownSeconds = 20;
constexpr int kDefaultHiddenSeconds = 30;
// Time for the start to settle (network side, first announcements, the two
// peers on the row) before the idle measurement.
constexpr int kSettleMs = 3000;
constexpr int kPeersWaitMs = 30000;
// The stored history the history screen opens with: records of ten entries.
constexpr int kHistoryEntries = 10000;
constexpr int kEntriesPerRecord = 10;
// Distinct picture paths the image entries point at (their thumbnails are
// decoded): copies of a few large JPEGs of distinct colours.
constexpr int kPicturePaths = 200;
constexpr int kDistinctPictures = 10;
constexpr QSize kPictureSize(4000, 3000);
// How long the sheet may take to report itself built.
constexpr int kSheetWaitMs = 5000;
// Fast scrolling: one step per frame, this many pixels a step.
constexpr int kScrollStep = 600;
// Wheel scrolling: five notches a frame, as a person spinning the wheel
// fast (one notch at a time would take many minutes through 10,000 rows).
constexpr int kWheelNotch = 120;
constexpr int kNotchesPerFrame = 5;
// Longest either scroll may take before the bench gives up on it.
constexpr int kScrollLimitMs = 300000;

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

// CPU time of every thread of this process (render thread, decoders, the
// software rasterizer's threads).
double cpuSeconds() {
  rusage usage = {};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs the event loop for `ms` as the program's own main loop does: woken
// by its own timers and events only (QTest::qWait would poll every 10 ms and
// be measured with the program).
void runLoopFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

// Runs the event loop until `done` or `ms` have passed; whether it is done.
bool runLoopUntil(const std::function<bool()> &done, int ms) {
  QElapsedTimer waited;
  waited.start();
  while (!done()) {
    if (waited.elapsed() >= ms)
      return false;
    runLoopFor(50);
  }
  return true;
}

// CPU use over `seconds` of the event loop running, in % of one core.
double cpuPercentOver(int seconds) {
  QElapsedTimer wall;
  const double before = cpuSeconds();
  wall.start();
  runLoopFor(seconds * 1000);
  return 100.0 * (cpuSeconds() - before) / (double(wall.nsecsElapsed()) / 1e9);
}

qint64 statusKiB(const char *field) {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly))
    return -1;
  for (const QByteArray &line : status.readAll().split('\n')) {
    if (line.startsWith(field))
      return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
  }
  return -1;
}
double peakRssMiB() { return double(statusKiB("VmHWM:")) / 1024; }
double rssMiB() { return double(statusKiB("VmRSS:")) / 1024; }

// Starts the peak anew from the current RSS, so that each phase reports its
// own peak (what the bench itself allocated before the start is not the
// program's).
void resetPeakRss() {
  QFile clear(QStringLiteral("/proc/self/clear_refs"));
  if (clear.open(QIODevice::WriteOnly))
    clear.write("5");
}

// Writes the stored history before the program starts: a mix of pictures
// (real, large files), other files whose files are gone and texts with
// links, one record a minute.
void writeHistory(const QString &documents) {
  QDir().mkpath(documents);
  QStringList distinct;
  for (int i = 0; i < kDistinctPictures; ++i) {
    QImage picture(kPictureSize, QImage::Format_RGB32);
    picture.fill(QColor::fromHsv(i * 360 / kDistinctPictures, 200, 200));
    const QString path = documents + QStringLiteral("/picture-%1.jpg").arg(i);
    picture.save(path);
    distinct.append(path);
  }
  QStringList pictures;
  for (int i = 0; i < kPicturePaths; ++i) {
    const QString path = documents + QStringLiteral("/photo-%1.jpg").arg(i);
    QFile::copy(distinct.at(i % kDistinctPictures), path);
    pictures.append(path);
  }
  const qint64 start = QDateTime::currentMSecsSinceEpoch() - qint64(kHistoryEntries) * 60000;
  QList<StoreValue> values;
  for (int r = 0; r < kHistoryEntries / kEntriesPerRecord; ++r) {
    ReceiveRecordDto record;
    record.id = QStringLiteral("record-%1").arg(r);
    record.sender = InfoDto{QStringLiteral("phone"), QStringLiteral("phone-token"), DeviceType::android};
    record.startTime = start + qint64(r) * kEntriesPerRecord * 60000;
    record.endTime = record.startTime + 30000;
    for (int e = 0; e < kEntriesPerRecord; ++e) {
      ReceiveFileDto file;
      file.id = QStringLiteral("file-%1-%2").arg(r).arg(e);
      file.time = record.startTime + e;
      file.size = 1000 + qint64(r) * e;
      switch (e % 3) {
      case 0:
        file.fileType = FileType::image;
        file.fileName = QStringLiteral("picture %1.jpg").arg(r);
        file.path = pictures.at((r * kEntriesPerRecord + e) % kPicturePaths);
        break;
      case 1:
        file.fileType = FileType::pdf;
        file.fileName = QStringLiteral("a rather long document name number %1 of the bench.pdf").arg(r);
        file.path = documents + QStringLiteral("/gone-%1.pdf").arg(r);
        break;
      default:
        file.fileType = FileType::textLink;
        file.preview =
            QStringLiteral("see https://example.org/page/%1 and the rest of a message\nover two lines").arg(r);
        break;
      }
      record.files.append({file.id, file});
    }
    values.append(StoreValue::of(record));
  }
  RecordStore store(documents);
  store.registerDefaultCodecs();
  runTask([&]() -> QCoro::Task<> {
    NamedStore *named = co_await store.open(QString::fromLatin1(ReceiveFileNotifier::kStoreName));
    co_await named->clear();
    co_await named->append(std::move(values));
    co_await named->close();
  }());
}

// The list the history sheet scrolls: the visible list view with the most
// rows, found through the visual tree (Loader-made items are not QObject
// children of the window's content).
QQuickItem *historyList(QQuickItem *item) {
  QQuickItem *best = nullptr;
  if (item->inherits("QQuickListView") && item->isVisible())
    best = item;
  for (QQuickItem *child : item->childItems()) {
    QQuickItem *found = historyList(child);
    if (found && (!best || found->property("count").toInt() > best->property("count").toInt()))
      best = found;
  }
  return best;
}

struct ScrollResult {
  bool reachedEnd = false;
  int frames = 0;
  double longestFrameMs = 0;
  double seconds = 0;
  double peakRssMiB = 0;
  double rssBeforeMiB = 0;
};

// Scrolls `list` from where it is to its end, calling `step` after each
// frame; measures the frames in between (time between two frames shown)
// and the peak RSS from the start of the scroll. Runs in an event loop of its
// own, as the program's, so that rows the list lets go of are deleted.
ScrollResult scrollThrough(QQuickWindow *window, QQuickItem *list, const std::function<void()> &step) {
  ScrollResult result;
  result.rssBeforeMiB = rssMiB();
  resetPeakRss();
  QElapsedTimer wall;
  QElapsedTimer frame;
  auto atEnd = [list] {
    return list->property("contentY").toDouble() >=
           list->property("contentHeight").toDouble() + list->property("originY").toDouble() - list->height() - 1;
  };
  QEventLoop loop;
  // With nothing left to change no frame comes: the wait is not a frame.
  QTimer noFrame;
  noFrame.setSingleShot(true);
  noFrame.setInterval(1000);
  // The end counts once the list has stayed there for a few frames: a
  // list of estimated row heights may grow as its last rows are made.
  int framesAtEnd = 0;
  // Whether the last step moved the list. One that did not (the list at its
  // end) asks for no frame: the next one comes whenever something else on
  // the window changes, and that wait is not one of the scroll's frames.
  bool moved = true;
  auto next = [&] {
    if (framesAtEnd >= 5 || wall.elapsed() >= kScrollLimitMs) {
      loop.quit();
      return;
    }
    framesAtEnd = atEnd() ? framesAtEnd + 1 : 0;
    const double before = list->property("contentY").toDouble();
    step();
    moved = list->property("contentY").toDouble() != before;
    noFrame.start();
  };
  QObject::connect(&noFrame, &QTimer::timeout, &loop, [&] {
    frame.restart();
    next();
  });
  QObject::connect(
      window, &QQuickWindow::frameSwapped, &loop,
      [&] {
        if (moved)
          result.longestFrameMs = std::max(result.longestFrameMs, double(frame.nsecsElapsed()) / 1e6);
        frame.restart();
        ++result.frames;
        next();
      },
      Qt::QueuedConnection);
  wall.start();
  frame.start();
  QTimer::singleShot(0, &loop, next);
  loop.exec();
  result.reachedEnd = atEnd();
  result.seconds = double(wall.nsecsElapsed()) / 1e9;
  result.peakRssMiB = peakRssMiB();
  return result;
}

// Notches of the mouse wheel, downwards, over the middle of `list`: one
// event each, as the window system delivers them.
void wheelDown(QQuickWindow *window, QQuickItem *list) {
  const QPointF at = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
  for (int i = 0; i < kNotchesPerFrame; ++i) {
    QWheelEvent wheel(at, window->mapToGlobal(at), QPoint(), QPoint(0, -kWheelNotch), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(window, &wheel);
  }
}

void toTop(QQuickItem *list) {
  QMetaObject::invokeMethod(list, "positionViewAtBeginning");
  runLoopFor(1000);
}

// 10000 as "10,000".
QString thousands(int n) { return QLocale(QLocale::English).toString(n); }

QString scrollRow(const char *how, const ScrollResult &scrolled) {
  return QString::asprintf("| History of %s entries in %s sessions, %s, top to bottom | peak RSS %.0f MiB (%.0f "
                           "before), longest frame %.0f ms%s | ≤ 300 MiB, ≤ 50 ms |",
                           qPrintable(thousands(kHistoryEntries)),
                           qPrintable(thousands(kHistoryEntries / kEntriesPerRecord)), how, scrolled.peakRssMiB,
                           scrolled.rssBeforeMiB, scrolled.longestFrameMs,
                           scrolled.reachedEnd ? "" : " (did not reach the end)");
}

} // namespace

int main(int argc, char **argv) {
  const int shownSeconds = argc > 1 ? qMax(1, atoi(argv[1])) : kDefaultShownSeconds;
  const int hiddenSeconds = argc > 2 ? qMax(1, atoi(argv[2])) : kDefaultHiddenSeconds;
  if (qEnvironmentVariableIsEmpty("TOSSLY_BIN"))
    qputenv("TOSSLY_BIN", TOSSLY_BIN_DEFAULT);
  QString why;
  if (!Lab::available(&why)) {
    std::fprintf(stderr, "bench_ui: needs a lab of network namespaces: %s\n", qPrintable(why));
    return 1;
  }
  Lab lab(3);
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
  // Writing the stored history is not the program's start either, nor is
  // its memory the program's.
  const double writingStarted = secondsSinceProcessStart();
  writeHistory(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
  const double writing = secondsSinceProcessStart() - writingStarted;
  resetPeakRss();

  // Xvfb shows no tray, and the program's own tray would find none and make
  // closing minimize the window; the bench stands in for a tray instead.
  ZephynApp zephyn(AppOptions{.tray = false});
  double firstFrame = -1;
  QObject::connect(&zephyn, &ZephynApp::firstFrame, &zephyn, [&] { firstFrame = secondsSinceProcessStart(); });
  runTask(zephyn.start(), 60000);
  HistoryListModel &history = zephyn.history();
  runLoopUntil([&] { return history.loaded(); }, 30000);

  // Two peers on the row.
  for (int host = 1; host <= 2; ++host) {
    if (!lab.host(host).startReceiver(lab.host(host).temp() + QStringLiteral("/received"))) {
      std::fprintf(stderr, "bench_ui: the peer on host %d did not start\n", host + 1);
      return 1;
    }
  }
  if (!runLoopUntil([&] { return zephyn.devices().count() >= 2; }, kPeersWaitMs))
    std::fprintf(stderr, "bench_ui: %d peer(s) on the row after %d s, not 2\n", zephyn.devices().count(),
                 kPeersWaitMs / 1000);
  runLoopFor(kSettleMs);
  const double startRss = peakRssMiB();
  const int peers = zephyn.devices().count();

  std::fprintf(stderr, "bench_ui: shown and idle for %d s\n", shownSeconds);
  const double shown = cpuPercentOver(shownSeconds);
  zephyn.windowWatcher().setTrayAvailable(true);
  zephyn.windowWatcher().requestClose();
  runLoopFor(500);
  std::fprintf(stderr, "bench_ui: hidden in the tray for %d s\n", hiddenSeconds);
  const double hidden = cpuPercentOver(hiddenSeconds);
  // BENCH_IDLE_ONLY: the two CPU figures alone, for quick comparisons.
  if (qEnvironmentVariableIsSet("BENCH_IDLE_ONLY")) {
    std::printf("shown %.1f %% hidden %.2f %%\n", shown, hidden);
    return 0;
  }

  // The history screen: the window back to the front, opened as the home
  // button does, the first frame after the sheet reports itself built.
  zephyn.windowWatcher().showFromTray();
  runLoopFor(1000);
  QQuickWindow *window = zephyn.window();
  QElapsedTimer opening;
  double sheetOpenMs = -1;
  // The sheet's first frame: the first one whose state was taken (synchronized)
  // after the sheet reported itself built. Both signals come from the render thread.
  std::atomic<bool> open{false};
  std::atomic<bool> synced{false};
  std::atomic<qint64> sheetFrameNs{-1};
  QObject::connect(&history, &HistoryListModel::isOpenChanged, &zephyn, [&] {
    if (history.isOpen() && sheetOpenMs < 0) {
      sheetOpenMs = double(opening.nsecsElapsed()) / 1e6;
      open = true;
    }
  });
  QObject::connect(
      window, &QQuickWindow::afterSynchronizing, &zephyn,
      [&] {
        if (open)
          synced = true;
      },
      Qt::DirectConnection);
  QObject::connect(
      window, &QQuickWindow::frameSwapped, &zephyn,
      [&] {
        if (synced && sheetFrameNs < 0)
          sheetFrameNs = opening.nsecsElapsed();
      },
      Qt::DirectConnection);
  opening.start();
  zephyn.home().openHistory();
  runLoopUntil([&] { return sheetFrameNs >= 0; }, kSheetWaitMs);
  const double sheetFrameMs = sheetFrameNs < 0 ? -1 : double(sheetFrameNs) / 1e6;
  runLoopFor(1000);
  QQuickItem *list = sheetFrameMs >= 0 ? historyList(window->contentItem()) : nullptr;
  ScrollResult wheeled;
  ScrollResult jumped;
  if (list) {
    wheeled = scrollThrough(window, list, [&] { wheelDown(window, list); });
    toTop(list);
    jumped = scrollThrough(window, list, [&] {
      const double end =
          list->property("contentHeight").toDouble() + list->property("originY").toDouble() - list->height();
      list->setProperty("contentY", std::min(end, list->property("contentY").toDouble() + kScrollStep));
    });
  }

  std::printf("first frame: %.0f ms after the program's start (%.0f ms after the process's, %.0f ms of which "
              "building the lab and %.0f ms writing the stored history)\n",
              (firstFrame - labReady - writing) * 1000, firstFrame * 1000, labReady * 1000, writing * 1000);
  std::printf("peers on the row: %d\n", peers);
  std::printf("history of %d entries: %d rows\n", kHistoryEntries, history.count());
  if (sheetFrameMs < 0) {
    std::printf("history screen: none reported itself open within %d ms\n", kSheetWaitMs);
  } else {
    std::printf("history screen: built %.0f ms, first frame %.0f ms after the open request\n", sheetOpenMs,
                sheetFrameMs);
    if (!list)
      std::printf("history screen: no list found to scroll\n");
  }
  std::printf("wheel: %d frames in %.1f s; fast scroll: %d frames in %.1f s\n", wheeled.frames, wheeled.seconds,
              jumped.frames, jumped.seconds);

  std::printf("| Window shown and idle with %d peers, ripple running, %d s | %.1f %% of a core | ≤ 10 %% |\n", peers,
              shownSeconds, shown);
  std::printf("| Window hidden in the tray, %d s | %.2f %% of a core | ≤ 0.5 %% |\n", hiddenSeconds, hidden);
  if (list) {
    std::printf("%s\n", qPrintable(scrollRow("mouse wheel", wheeled)));
    std::printf("%s\n", qPrintable(scrollRow("600 px a frame", jumped)));
  } else {
    std::printf("| History of %s entries, scrolled | no history list | ≤ 300 MiB, ≤ 50 ms |\n",
                qPrintable(thousands(kHistoryEntries)));
  }
  std::printf("| First frame; RSS at start | %.2f s; %.0f MiB | ≤ 1.5 s; ≤ 200 MiB |\n",
              firstFrame - labReady - writing, startRss);
  return 0;
}
