// The send page as people see it: opened from Lin's laptop's tile, a text
// typed in the bar, and a big picked file on its way to that peer over a
// slow link, so the page's tile shows "Sending..." and its ring.

// clang-format off
// First: the send state model holds a toast host it only declares.
#include "view/dialog/toast_host.h"
// clang-format on

#include "page/send_page_actions.h"
#include "page/send_state_model.h"
#include "page/sending_ui.h"
#include "page/zephyn_app.h"
#include "support/lab.h"
#include "support/lab_command.h"
#include "support/test_files.h"
#include "support/ui/ui_lab.h"

#include <QDeadlineTimer>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <cstdio>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kOutgoingBytes = 64 * kMiB;
const QString kRate = QStringLiteral("8mbit");
constexpr int kWaitMs = 30000;
constexpr double kShownProgress = 0.3;
const QString kPeer = QStringLiteral("Lin's laptop");

int fail(const char *what, const QString &detail = {}) {
  std::fprintf(stderr, "ui_screenshots send: %s%s%s\n", what, detail.isEmpty() ? "" : ": ", qPrintable(detail));
  return 1;
}

} // namespace

int sendScene(Lab &lab, ZephynApp &zephyn, const QLocale &locale, const QString &out) {
  LabHost &self = lab.host(0);
  QQuickWindow *window = zephyn.window();
  QQuickItem *content = window->contentItem();

  QQuickItem *tile = ui_lab::itemNamed(content, QAccessible::Button, kPeer);
  if (!tile)
    return fail("no tile", ui_lab::namedItems(content));
  const QPoint centre = tile->mapToScene(QPointF(tile->width() / 2, tile->height() / 2)).toPoint();
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre);
  auto field = [content] { return ui_lab::itemNamed(content, QAccessible::EditableText, qtTrId("input_hint")); };
  if (!QTest::qWaitFor([&] { return field() != nullptr; }, kWaitMs))
    return fail("the send page did not open", ui_lab::namedItems(content));

  // This host's own link is slow, so the upload takes many seconds.
  // This process already sits in the host's namespace: tc runs here directly.
  if (!lab_command::run({QStringLiteral("tc"), QStringLiteral("qdisc"), QStringLiteral("replace"),
                         QStringLiteral("dev"), QStringLiteral("eth0"), QStringLiteral("root"), QStringLiteral("tbf"),
                         QStringLiteral("rate"), kRate, QStringLiteral("burst"), QStringLiteral("64kb"),
                         QStringLiteral("latency"), QStringLiteral("400ms")})
           .ok())
    std::fprintf(stderr, "ui_screenshots send: no tc; the transfer runs at full speed\n");
  const QString big = self.temp() + QStringLiteral("/Quarterly review.mp4");
  if (!writeRandomFile(big, kOutgoingBytes))
    return fail("cannot write the file to send");
  zephyn.sendingUi().sendPage().setPickHook([big] { return QStringList{big}; });
  zephyn.sendingUi().sendPage().pickFiles();

  SendStateModel &sending = zephyn.sending();
  if (!QTest::qWaitFor(
          [&] { return sending.status() == QStringLiteral("sending") && sending.progress() >= kShownProgress; },
          kWaitMs))
    return fail("no send under way", sending.status());

  const bool chinese = locale.language() == QLocale::Chinese;
  field()->setProperty("text", chinese ? QStringLiteral("周五评审的幻灯片在这里")
                                       : QStringLiteral("Slides for Friday's review"));
  // Let the ring and the blur draw a few frames.
  QTest::qWait(600);
  const QImage picture = window->grabWindow();
  if (picture.isNull() || !picture.save(out))
    return fail("cannot save", out);
  std::printf("%s: %dx%d, send at %d %%\n", qPrintable(out), picture.width(), picture.height(),
              int(sending.progress() * 100));
  return 0;
}
