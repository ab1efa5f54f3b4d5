// The home screen with a send under way over a link of about 5 MB/s: Lin's
// laptop's tile shows the speed and the time left in place of "Sending...".

// clang-format off
// First: the send state model holds a toast host it only declares.
#include "view/dialog/toast_host.h"
// clang-format on

#include "page/send_state_model.h"
#include "page/zephyn_app.h"
#include "support/lab.h"
#include "support/lab_command.h"
#include "support/ui/ui_lab.h"

#include <QFile>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>

#include <cstdio>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kOutgoingBytes = 100 * kMiB;
const QString kRate = QStringLiteral("40mbit");
constexpr int kWaitMs = 30000;
// Long enough for the speed to settle on the link's.
constexpr double kShownProgress = 0.15;
const QString kPeer = QStringLiteral("Lin's laptop");

int fail(const char *what, const QString &detail = {}) {
  std::fprintf(stderr, "ui_screenshots speed: %s%s%s\n", what, detail.isEmpty() ? "" : ": ", qPrintable(detail));
  return 1;
}

} // namespace

int speedScene(Lab &lab, ZephynApp &zephyn, const QString &out) {
  LabHost &self = lab.host(0);
  QQuickWindow *window = zephyn.window();
  QQuickItem *tile = ui_lab::itemNamed(window->contentItem(), QAccessible::Button, kPeer);
  if (!tile)
    return fail("no tile", ui_lab::namedItems(window->contentItem()));

  // This process already sits in the host's namespace: tc runs here directly.
  if (!lab_command::run({QStringLiteral("tc"), QStringLiteral("qdisc"), QStringLiteral("replace"),
                         QStringLiteral("dev"), QStringLiteral("eth0"), QStringLiteral("root"), QStringLiteral("tbf"),
                         QStringLiteral("rate"), kRate, QStringLiteral("burst"), QStringLiteral("64kb"),
                         QStringLiteral("latency"), QStringLiteral("400ms")})
           .ok())
    std::fprintf(stderr, "ui_screenshots speed: no tc; the transfer runs at full speed\n");
  const QString big = self.temp() + QStringLiteral("/Holiday photos.zip");
  {
    QFile file(big);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(kOutgoingBytes))
      return fail("cannot make the file to send");
  }
  SendStateModel &sending = zephyn.sending();
  // What a drop on the tile does.
  sending.sendFiles(tile->property("token").toString(), {QUrl::fromLocalFile(big)});
  if (!QTest::qWaitFor(
          [&] {
            return sending.status() == QStringLiteral("sending") && sending.progress() >= kShownProgress &&
                   !sending.speedText().isEmpty();
          },
          kWaitMs))
    return fail("no send under way", sending.status());

  // Let the ring draw a few frames.
  QTest::qWait(600);
  const QImage picture = window->grabWindow();
  if (picture.isNull() || !picture.save(out))
    return fail("cannot save", out);
  std::printf("%s: %dx%d, send at %d %%, %s\n", qPrintable(out), picture.width(), picture.height(),
              int(sending.progress() * 100), qPrintable(sending.speedText()));
  return 0;
}
