// The window program's cost: time from process start to the first frame,
// peak RSS, and CPU use while the window is shown and idle (the scanning
// ripple running) and while it is hidden in the tray; then, with a history
// of 10,000 stored entries, the time to open the history screen and the
// peak RSS while scrolling it through. Runs the real program
// (real platform, no peers) in-process, after moving this process into a
// lab host's network namespace (needs root); run it under Xvfb:
//
//   xvfb-run -a -s "-screen 0 1280x800x24" build/bench/bench_ui [SECONDS]
#include "page/history_list_model.h"
#include "page/home_actions.h"
#include "page/zephyn_app.h"
#include "provider/receive_file_notifier.h"
#include "store/record_store.h"
#include "support/coro_wait.h"
#include "support/lab.h"
#include "support/ui/ui_lab.h"
#include "view/watcher/window_watcher.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int kDefaultSeconds = 30;
// Time for the start to settle (network side, first announcements) before
// the idle measurement.
constexpr int kSettleMs = 3000;
// The stored history the history screen opens with: records of ten entries.
constexpr int kHistoryEntries = 10000;
constexpr int kEntriesPerRecord = 10;
// Distinct pictures the image entries point at (their thumbnails are decoded).
constexpr int kPictures = 20;
// How long the sheet may take to report itself built before the bench
// says this build has none.
constexpr int kSheetWaitMs = 5000;
// Scrolling: one step per frame, this many pixels a step.
constexpr int kScrollStep = 600;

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

// Writes the stored history before the program starts: a mix of pictures
// (real files), other files and texts with links, one record a minute.
void writeHistory(const QString &documents) {
  QDir().mkpath(documents);
  QStringList pictures;
  for (int i = 0; i < kPictures; ++i) {
    QImage picture(1600, 1200, QImage::Format_RGB32);
    picture.fill(QColor::fromHsv(i * 360 / kPictures, 200, 200));
    const QString path = documents + QStringLiteral("/picture-%1.jpg").arg(i);
    picture.save(path);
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
        file.path = pictures.at((r + e) % kPictures);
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
  int frames = 0;
  double longestFrameMs = 0;
  double seconds = 0;
};

// Scrolls from top to bottom one step a frame.
ScrollResult scrollThrough(QQuickWindow *window, QQuickItem *list) {
  ScrollResult result;
  QElapsedTimer wall;
  QElapsedTimer frame;
  wall.start();
  frame.start();
  QObject::connect(
      window, &QQuickWindow::frameSwapped, list,
      [&] {
        result.longestFrameMs = std::max(result.longestFrameMs, double(frame.nsecsElapsed()) / 1e6);
        frame.restart();
        ++result.frames;
      },
      Qt::QueuedConnection);
  double y = list->property("contentY").toDouble();
  while (true) {
    const double end = list->property("contentHeight").toDouble() - list->height();
    if (y >= end || wall.elapsed() > 120000)
      break;
    y = std::min(end, y + kScrollStep);
    list->setProperty("contentY", y);
    const int before = result.frames;
    QElapsedTimer waiting;
    waiting.start();
    while (result.frames == before && waiting.elapsed() < 1000)
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  QObject::disconnect(window, &QQuickWindow::frameSwapped, list, nullptr);
  result.seconds = double(wall.nsecsElapsed()) / 1e9;
  return result;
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
  // Writing the stored history is not the program's start either.
  const double writingStarted = secondsSinceProcessStart();
  writeHistory(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
  const double writing = secondsSinceProcessStart() - writingStarted;
  ZephynApp zephyn;
  QElapsedTimer sinceStart;
  double historyLoadedMs = -1;
  HistoryListModel &history = zephyn.history();
  QObject::connect(&history, &HistoryListModel::changed, &zephyn, [&] {
    if (historyLoadedMs < 0 && history.loaded())
      historyLoadedMs = double(sinceStart.nsecsElapsed()) / 1e6;
  });
  sinceStart.start();
  double firstFrame = -1;
  QObject::connect(&zephyn, &ZephynApp::firstFrame, &zephyn, [&] { firstFrame = secondsSinceProcessStart(); });
  runTask(zephyn.start(), 60000);
  QTest::qWait(kSettleMs);

  const double shown = cpuPercentOver(seconds);
  zephyn.windowWatcher().requestClose();
  QTest::qWait(500);
  const double hidden = cpuPercentOver(seconds);
  const double rssBeforeHistory = double(peakRssKiB()) / 1024;

  // The history screen: from the window back to the front and the open
  // request to the first frame after the sheet reports itself built.
  zephyn.windowWatcher().showFromTray();
  QTest::qWait(1000);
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
  QElapsedTimer waiting;
  waiting.start();
  while (sheetFrameNs < 0 && waiting.elapsed() < kSheetWaitMs)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  const double sheetFrameMs = sheetFrameNs < 0 ? -1 : double(sheetFrameNs) / 1e6;
  QTest::qWait(1000);
  QQuickItem *list = sheetFrameMs >= 0 ? historyList(window->contentItem()) : nullptr;
  const ScrollResult scrolled = list ? scrollThrough(window, list) : ScrollResult{};

  std::printf("first frame: %.0f ms after the program's start (%.0f ms after the process's, %.0f ms of which "
              "building the lab and %.0f ms writing the stored history)\n",
              (firstFrame - labReady - writing) * 1000, firstFrame * 1000, labReady * 1000, writing * 1000);
  std::printf("peak RSS: %.1f MiB\n", rssBeforeHistory);
  std::printf("CPU, window shown and idle, %d s: %.2f %% of a core\n", seconds, shown);
  std::printf("CPU, hidden in the tray, %d s: %.2f %% of a core\n", seconds, hidden);
  std::printf("history of %d entries: %d rows, loaded %.0f ms after the program's start\n", kHistoryEntries,
              history.count(), historyLoadedMs);
  if (sheetFrameMs < 0) {
    std::printf("history screen: none reported itself open within %d ms (no sheet in this build)\n", kSheetWaitMs);
  } else {
    std::printf("history screen: built %.0f ms, first frame %.0f ms after the open request\n", sheetOpenMs,
                sheetFrameMs);
    if (list)
      std::printf("scrolled through %.0f px in %.1f s, %d frames, longest frame %.0f ms\n",
                  list->property("contentHeight").toDouble(), scrolled.seconds, scrolled.frames,
                  scrolled.longestFrameMs);
    else
      std::printf("history screen: no list found to scroll\n");
  }
  std::printf("peak RSS: %.1f MiB before the history screen, %.1f MiB after scrolling it\n", rssBeforeHistory,
              double(peakRssKiB()) / 1024);
  return 0;
}
