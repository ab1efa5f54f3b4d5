// Seeds the window's history the way finished sessions do, opens the sheet
// and takes the picture of the scene asked for.
#include "screenshots/history_scene.h"

#include "model/receive_state.h"
#include "page/history_list_model.h"
#include "page/zephyn_app.h"
#include "provider/app_context.h"
#include "provider/receive_file_notifier.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"
#include "support/lab_host.h"
#include "support/ui/ui_lab.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <QTest>

#include <cstdio>
#include <functional>

namespace {

constexpr int kWaitMs = 30000;
// One day is 86,400,000 ms.
constexpr qint64 kDayMs = 24LL * 3600 * 1000;

// Prints to stderr and returns 1, so that a caller can end with "return fail(...)". The colon
// before the detail appears only when there is a detail.
int fail(const char *what, const QString &detail = {}) {
  std::fprintf(stderr, "ui_screenshots: %s%s%s\n", what, detail.isEmpty() ? "" : ": ", qPrintable(detail));
  return 1;
}

// Polls the condition about every 50 ms. It is tested before the deadline, so it gets at least one
// try even with a timeout of 0. qWait() keeps the event loop running, without which the
// application could not make the condition true.
bool waitFor(const std::function<bool()> &condition, int timeoutMs) {
  const QDeadlineTimer deadline(timeoutMs);
  while (!condition()) {
    if (deadline.hasExpired())
      return false;
    QTest::qWait(50);
  }
  return true;
}

// A small landscape, so the thumbnail shows a real picture.
bool writePicture(const QString &path) {
  // The pixels start out undefined; the sky's fillRect() covers the whole image before anything
  // else is drawn.
  QImage image(640, 480, QImage::Format_RGB32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // The gradient ends at y = 300; below that its last colour simply goes on. Sky, sun and hills
  // are painted from back to front.
  QLinearGradient sky(0, 0, 0, 300);
  sky.setColorAt(0, QColor(0x5E, 0x9B, 0xE8));
  sky.setColorAt(1, QColor(0xF6, 0xC2, 0x8B));
  p.fillRect(image.rect(), sky);
  p.setBrush(QColor(0xFF, 0xE0, 0x7A));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QPointF(460, 170), 60, 60);
  QPainterPath hills;
  hills.moveTo(0, 480);
  hills.lineTo(0, 320);
  hills.cubicTo(160, 230, 280, 380, 420, 300);
  hills.cubicTo(520, 250, 600, 290, 640, 280);
  hills.lineTo(640, 480);
  p.setBrush(QColor(0x3C, 0x8D, 0x4F));
  p.drawPath(hills);
  // The painter has to let go of the image before it is saved.
  p.end();
  return image.save(path, "PNG");
}

// Builds the record of one finished file. A message has no path and carries its text in `preview`
// instead; `time` is in milliseconds since the epoch.
ReceivingFile received(const QString &id, const QString &name, FileType type, qint64 size, qint64 time,
                       std::optional<QString> path, std::optional<QString> preview = std::nullopt) {
  ReceivingFile file;
  file.file = FileDto{id, name, size, type, preview};
  file.status = FileStatus::finished;
  file.path = std::move(path);
  file.time = time;
  return file;
}

// Wraps the files into one finished session, each keyed by its own id. The token is derived from
// the sender's name, so "Office PC" gets "Office PC-token" and different senders stay distinct.
ReceiveState session(const QString &id, const QString &sender, qint64 start, const QList<ReceivingFile> &files) {
  ReceiveState state;
  state.id = id;
  state.status = SessionStatus::finished;
  state.sender.name = sender;
  state.sender.token = sender + QStringLiteral("-token");
  state.sender.deviceType = DeviceType::android;
  for (const ReceivingFile &file : files)
    state.files.append({file.file.id, file});
  state.startTime = start;
  // The session lasts 20 seconds, so the files' times of 1 to 3 seconds after the start lie within
  // it.
  state.endTime = start + 20000;
  return state;
}

} // namespace

// To be asked before historyScene(), which does not refuse an unknown name but would picture it as
// the plain history.
bool isHistoryScene(const QString &scene) {
  return scene == QStringLiteral("history") || scene == QStringLiteral("history-edit") ||
         scene == QStringLiteral("history-delete");
}

// Returns 0 once the picture is saved to `out`, and 1 through fail() when a step goes wrong or a
// wait runs out of time.
int historyScene(LabHost &self, const QLocale &locale, const QString &scene, const QString &out) {
  // Declared before the application, which holds a pointer to it: locals are destroyed in reverse
  // order, so the platform outlives its user.
  FakePlatform platform(self.temp() + QStringLiteral("/window"));
  platform.hostName = QStringLiteral("Desk");
  platform.addInterface(QStringLiteral("lo"), {QStringLiteral("127.0.0.1")}, true);
  platform.addInterface(QStringLiteral("eth0"), {self.address()});
  platform.wifiNetworkName = QStringLiteral("Office");
  platform.connectivity = Connectivity::wifi;
  platform.machineIdentifier = QStringLiteral("screenshot-history");
  ZephynApp zephyn(AppOptions{.platform = &platform, .tray = false, .locale = locale});
  runTask(zephyn.start(), kWaitMs);
  QQuickWindow *window = zephyn.window();
  ReceiveFileNotifier &history = zephyn.context().history();
  if (!waitFor([&] { return history.isLoaded(); }, kWaitMs))
    return fail("the history did not load");

  const QString downloads = *platform.downloads;
  // The picture and the document are written into this folder, so it has to exist first.
  QDir().mkpath(downloads);
  const QString picture = downloads + QStringLiteral("/sunset.png");
  if (!writePicture(picture))
    return fail("cannot write the picture");
  const QString pdf = downloads + QStringLiteral("/Quarterly report - final version (reviewed by the whole team).pdf");
  QFile pdfFile(pdf);
  // Only the size matters here: 284 * 1024 = 290,816 filler bytes, not a readable document.
  if (!pdfFile.open(QIODevice::WriteOnly) || pdfFile.write(QByteArray(284 * 1024, 'x')) < 0)
    return fail("cannot write the document");
  // Closing flushes what is still buffered, so that the size QFileInfo reads for the record below
  // is the full one.
  pdfFile.close();

  // Today, at a fixed time of day; the earlier record three days before.
  const QDateTime today(QDate::currentDate(), QTime(9, 41));
  const qint64 now = today.toMSecsSinceEpoch();
  // Days of fixed length may shift the time of day by an hour across a clock change; from 9:41
  // that still falls on the date three days back.
  const qint64 earlier = now - 3 * kDayMs;
  // These two files exist as records only; nothing is written to their paths.
  history.addFilesState(
      session(QStringLiteral("old"), QStringLiteral("Office PC"), earlier,
              {received(QStringLiteral("o1"), QStringLiteral("holiday-plans.docx"), FileType::word, 48 * 1024,
                        earlier + 1000, downloads + QStringLiteral("/holiday-plans.docx")),
               received(QStringLiteral("o2"), QStringLiteral("backup.zip"), FileType::zip, 3 * 1024 * 1024,
                        earlier + 2000, downloads + QStringLiteral("/backup.zip"))}));
  // The sizes of the picture and the document come from the files on disk, so record and file
  // agree. The second entry is a message and has no path.
  history.addFilesState(
      session(QStringLiteral("new"), QStringLiteral("Lin's phone"), now,
              {received(QStringLiteral("n1"), QStringLiteral("sunset.png"), FileType::image, QFileInfo(picture).size(),
                        now + 1000, picture),
               received(QStringLiteral("n2"), QStringLiteral("text"), FileType::textLink, 64, now + 2000, std::nullopt,
                        QStringLiteral("The agenda for Friday is at https://example.org/agenda, see you there!")),
               received(QStringLiteral("n3"), QFileInfo(pdf).fileName(), FileType::pdf, QFileInfo(pdf).size(),
                        now + 3000, pdf)}));

  HistoryListModel &model = zephyn.history();
  // The same signal WindowServerUi::openHistory() sends, so the sheet opens the way it does for a
  // transfer.
  Q_EMIT model.showRequested();
  QQuickItem *content = window->contentItem();
  // Five files were added in two sessions; the model must reach seven rows and report itself open
  // before the scene goes on.
  if (!waitFor([&] { return model.count() >= 7 && model.isOpen(); }, kWaitMs))
    return fail("the sheet did not open", ui_lab::namedItems(content));

  // The sheet has slid up before anything else happens.
  QTest::qWait(800);
  if (scene == QStringLiteral("history-edit")) {
    model.multiselect(QStringLiteral("n1"));
    model.toggle(QStringLiteral("n3"));
  } else if (scene == QStringLiteral("history-delete")) {
    // The selection takes one file from each session. The plain "history" scene goes through
    // neither branch and shows the list untouched.
    model.multiselect(QStringLiteral("n1"));
    model.toggle(QStringLiteral("o2"));
    model.deleteSelection();
  }
  // The slide, the arrival highlights, the action bar and the dialog settle.
  QTest::qWait(2500);
  // The window is asked to the front and given time to become active, since an inactive one may be
  // drawn differently.
  window->raise();
  window->requestActivate();
  QTest::qWait(300);
  // A failed grab gives a null image. The file format follows from the suffix of `out`.
  const QImage shot = window->grabWindow();
  if (shot.isNull() || !shot.save(out))
    return fail("cannot save", out);
  // The size is in image pixels, so on a scaled display it is larger than the window's logical
  // size.
  std::printf("%s: %dx%d\n", qPrintable(out), shot.width(), shot.height());
  return 0;
}
