// Takes a picture of the home screen as people see it: two peers in the
// row and a third sending a file to this window, so the history button
// shows its progress border. Not a test; scripts/screenshots.sh runs it
// under Xvfb. Runs in a lab of network namespaces (needs root): this
// process enters host 1's namespace before any thread exists.
//
//   ui_screenshots LOCALE OUT.png        e.g. ui_screenshots zh_CN home-zh.png
//   ui_screenshots LOCALE SCENE OUT.png  SCENE: home, send, focus, speed, or a scene of tests/screenshots/
#include "page/history_list_model.h"
#include "page/zephyn_app.h"
#include "screenshots/history_scene.h"
#include "screenshots/more_scene.h"
#include "screenshots/trust_scene.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"
#include "support/lab.h"
#include "support/test_files.h"
#include "support/ui/ui_lab.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <cstdio>

// clang-format off
// First: the receive state model is only declared by the app's header.
#include "page/receive_state_model.h"
// clang-format on

namespace {

constexpr qint64 kMiB = 1024 * 1024;
// Big and slow enough to be mid-way for many seconds.
constexpr qint64 kIncomingBytes = 64 * kMiB;
const QString kRate = QStringLiteral("8mbit");
constexpr int kWaitMs = 30000;
// How far the incoming file should have come when the picture is taken.
constexpr double kShownProgress = 0.3;

int fail(const char *what, const QString &detail = {}) {
  std::fprintf(stderr, "ui_screenshots: %s%s%s\n", what, detail.isEmpty() ? "" : ": ", qPrintable(detail));
  return 1;
}

bool waitFor(const std::function<bool()> &condition, int timeoutMs) {
  const QDeadlineTimer deadline(timeoutMs);
  while (!condition()) {
    if (deadline.hasExpired())
      return false;
    QTest::qWait(50);
  }
  return true;
}

} // namespace

// The send page with a text typed and a send under way (screenshots/send_scene.cpp).
int sendScene(Lab &lab, ZephynApp &zephyn, const QLocale &locale, const QString &out);
// The home screen with a send's speed and time left on its tile (screenshots/speed_scene.cpp).
int speedScene(Lab &lab, ZephynApp &zephyn, const QString &out);

int main(int argc, char **argv) {
  if (argc != 3 && argc != 4)
    return fail("usage: ui_screenshots LOCALE [SCENE] OUT.png");
  const QLocale locale(QString::fromLocal8Bit(argv[1]));
  const QString scene = argc == 4 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("home");
  const QString out = QString::fromLocal8Bit(argv[argc - 1]);
  if (scene != QStringLiteral("home") && scene != QStringLiteral("send") && scene != QStringLiteral("focus") &&
      scene != QStringLiteral("speed") && !isHistoryScene(scene) && !isMoreScene(scene) && !isTrustScene(scene))
    return fail("unknown scene", scene);

  QString why;
  if (!Lab::available(&why))
    return fail("needs a lab of network namespaces", why);
  Lab lab(4);
  if (!lab.ok())
    return fail("no lab", lab.error());
  LabHost &self = lab.host(0);
  if (!ui_lab::enterNamespace(self.ns(), self.address(), &why))
    return fail("cannot enter the lab", why);

  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  if (isHistoryScene(scene))
    return historyScene(self, locale, scene, out);
  if (isMoreScene(scene))
    return moreScene(self, locale, scene, out);
  if (isTrustScene(scene))
    return trustScene(lab, locale, scene, out);

  const QStringList names{QStringLiteral("Office PC"), QStringLiteral("Lin's laptop")};
  for (int i = 0; i < names.size(); ++i) {
    LabHost &peer = lab.host(i + 1);
    peer.setHostName(names.at(i));
    if (!peer.startReceiver(peer.temp() + QStringLiteral("/recv")))
      return fail("a peer did not start", QString::fromLocal8Bit(peer.tosslyErrors()));
  }

  FakePlatform platform(self.temp() + QStringLiteral("/window"));
  platform.hostName = QStringLiteral("Desk");
  platform.addInterface(QStringLiteral("lo"), {QStringLiteral("127.0.0.1")}, true);
  platform.addInterface(QStringLiteral("eth0"), {self.address()});
  platform.wifiNetworkName = QStringLiteral("Office");
  platform.connectivity = Connectivity::wifi;
  platform.machineIdentifier = QStringLiteral("screenshot-window");
  ZephynApp zephyn(AppOptions{.platform = &platform, .tray = false, .locale = locale});
  runTask(zephyn.start(), kWaitMs);
  QQuickWindow *window = zephyn.window();

  QQuickItem *content = window->contentItem();
  const bool tilesShown = waitFor(
      [&] {
        for (const QString &name : names) {
          if (!ui_lab::itemNamed(content, QAccessible::Button, name))
            return false;
        }
        return true;
      },
      kWaitMs);
  if (!tilesShown)
    return fail("the peers' tiles did not show", ui_lab::namedItems(content));

  if (scene == QStringLiteral("send"))
    return sendScene(lab, zephyn, locale, out);
  if (scene == QStringLiteral("speed"))
    return speedScene(lab, zephyn, out);
  if (scene == QStringLiteral("focus")) {
    // Tab from the start until the second tile has the keyboard: its ring shows.
    QQuickItem *second = ui_lab::itemNamed(content, QAccessible::Button, names.at(1));
    for (int i = 0; i < 12 && second && !second->hasActiveFocus(); ++i)
      QTest::keyClick(window, Qt::Key_Tab);
    if (!second || !second->hasActiveFocus())
      return fail("Tab did not reach the tile", names.at(1));
    QTest::qWait(600);
    const QImage picture = window->grabWindow();
    if (picture.isNull() || !picture.save(out))
      return fail("cannot save", out);
    std::printf("%s: %dx%d, focus on a tile\n", qPrintable(out), picture.width(), picture.height());
    return 0;
  }

  // The third host sends a big file slowly.
  LabHost &sender = lab.host(3);
  const QString big = sender.temp() + QStringLiteral("/holiday-video.mp4");
  if (!writeRandomFile(big, kIncomingBytes))
    return fail("cannot write the file to send");
  if (sender.exec({QStringLiteral("tc"), QStringLiteral("qdisc"), QStringLiteral("replace"), QStringLiteral("dev"),
                   QStringLiteral("eth0"), QStringLiteral("root"), QStringLiteral("tbf"), QStringLiteral("rate"), kRate,
                   QStringLiteral("burst"), QStringLiteral("64kb"), QStringLiteral("latency"),
                   QStringLiteral("400ms")}) != 0)
    std::fprintf(stderr, "ui_screenshots: no tc; the transfer runs at full speed\n");
  if (!sender.startTossly({QStringLiteral("send"), QStringLiteral("--to"), self.address(), big}))
    return fail("the sender did not start");
  ReceiveStateModel &receiving = zephyn.receiving();
  if (!waitFor(
          [&] { return receiving.status() == QStringLiteral("sending") && receiving.progress() >= kShownProgress; },
          kWaitMs))
    return fail("no transfer under way", receiving.status());

  // The home screen is shown again after the incoming transfer brought it forward.
  window->raise();
  window->requestActivate();
  // The accepted transfer opened the history sheet; this picture is of the
  // home screen behind it, so close the sheet the way a person would.
  if (zephyn.history().isOpen()) {
    QTest::qWait(600);
    QTest::keyClick(window, Qt::Key_Escape);
    if (!waitFor([&] { return !zephyn.history().isOpen(); }, kWaitMs))
      return fail("the history sheet did not close");
  }
  // Let the border and the ripple draw a few frames.
  QTest::qWait(600);
  const QImage picture = window->grabWindow();
  if (picture.isNull() || !picture.save(out))
    return fail("cannot save", out);
  std::printf("%s: %dx%d, incoming transfer at %d %%\n", qPrintable(out), picture.width(), picture.height(),
              int(receiving.progress() * 100));
  sender.killTossly();
  return 0;
}
