// Starts the window with "Ask me first", opens the scene's part the way a
// person would (or has a lab host send to it) and takes the picture.
#include "screenshots/trust_scene.h"

#include "page/home_actions.h"
#include "page/offer_prompt.h"
#include "page/zephyn_app.h"
#include "provider/app_context.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"
#include "support/lab.h"
#include "support/test_files.h"
#include "support/ui/ui_lab.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <cstdio>
#include <functional>
#include <initializer_list>

namespace {

constexpr int kWaitMs = 30000;
// Longer than any of these parts' fades.
constexpr int kSettleMs = 600;

// Both scenes use this name: for the saved device in one and for the sending host in the other.
const QString kSender = QStringLiteral("Lin's laptop");
const QString kOfferText =
    QStringLiteral("Here are the photos from Saturday and the plan for the trip. The train leaves at 9:40 from "
                   "platform 3; bring the tickets and a warm jacket, it will be cold on the pass. Call me when "
                   "you have looked at the list and tell me what you think of the second hotel.");

// Returns 1 so that a scene can end with "return fail(...)". With the detail "a.png", "cannot
// save" prints as "ui_screenshots: cannot save: a.png"; an empty detail drops the colon too.
int fail(const char *what, const QString &detail = {}) {
  std::fprintf(stderr, "ui_screenshots: %s%s%s\n", what, detail.isEmpty() ? "" : ": ", qPrintable(detail));
  return 1;
}

// Checks the condition before the deadline, so one that comes true during the last wait still
// counts. qWait keeps the event loop running; a plain sleep would freeze the window whose state is
// being polled.
bool waitFor(const std::function<bool()> &condition, int timeoutMs) {
  const QDeadlineTimer deadline(timeoutMs);
  while (!condition()) {
    if (deadline.hasExpired())
      return false;
    QTest::qWait(50);
  }
  return true;
}

// The titles are tried in order and the first match wins. Null means no title is on screen, which
// callers must check before clickOn.
QQuickItem *entry(QQuickItem *content, std::initializer_list<QString> titles) {
  for (const QString &title : titles) {
    if (QQuickItem *item = ui_lab::itemNamed(content, QAccessible::MenuItem, title))
      return item;
  }
  return nullptr;
}

// Clicks where the item is at this moment, so let a fade or move end first.
void clickOn(QQuickWindow *window, QQuickItem *item) {
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, ui_lab::centreOf(item));
}

} // namespace

// Filter names here before calling trustScene: its else branch handles whatever is not
// "receive-setting" as the offer scene.
bool isTrustScene(const QString &scene) {
  return scene == QStringLiteral("receive-setting") || scene == QStringLiteral("ask");
}

// Host 0 is the window's side; host 1 is needed only for "ask". Returns 0 once the picture is
// saved and 1 at the first step that fails.
int trustScene(Lab &lab, const QLocale &locale, const QString &scene, const QString &out) {
  LabHost &self = lab.host(0);
  // Declared before the app, which keeps a pointer to it: locals are destroyed in reverse order,
  // so the platform outlives the app.
  FakePlatform platform(self.temp() + QStringLiteral("/window"));
  platform.hostName = QStringLiteral("Desk");
  platform.addInterface(QStringLiteral("lo"), {QStringLiteral("127.0.0.1")}, true);
  platform.addInterface(QStringLiteral("eth0"), {self.address()});
  platform.wifiNetworkName = QStringLiteral("Office");
  platform.connectivity = Connectivity::wifi;
  platform.machineIdentifier = QStringLiteral("screenshot-trust");
  ZephynApp app(AppOptions{.platform = &platform, .tray = false, .locale = locale});
  runTask(app.start(), kWaitMs);
  QQuickWindow *window = app.window();
  QQuickItem *content = window->contentItem();
  app.context().saveReceivePolicy(ReceivePolicy::ask);
  QTest::qWait(kSettleMs);

  if (scene == QStringLiteral("receive-setting")) {
    // A device accepted once with "Always accept from this device".
    KnownDevice laptop;
    laptop.token = QStringLiteral("5b0d3c7e-laptop");
    laptop.name = kSender;
    laptop.fingerprint = QByteArray::fromHex("3f2a91c077de0a1b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3");
    laptop.added = QDateTime::currentDateTimeUtc();
    // Saved before the menu is opened, so the device is already known when the panel appears.
    runTask(app.context().identity().addKnownDevice(laptop), kWaitMs);
    app.home().openMore();
    QTest::qWait(kSettleMs);
    QQuickItem *open = entry(content, {QStringLiteral("Who can send to me"), QStringLiteral("谁可以向我发送")});
    if (!open)
      return fail("no \"Who can send to me\"", ui_lab::namedItems(content));
    clickOn(window, open);
  } else {
    // Host 2's server refuses every connection: what its send claims
    // cannot be checked.
    LabHost &sender = lab.host(1);
    // "-f -" makes nft read the rules from the text given here. The chain hooks input only, so the
    // host can still open its own connections to the window.
    const LabResult refused = sender.run({QStringLiteral("nft"), QStringLiteral("-f"), QStringLiteral("-")}, 10000,
                                         "table inet unreachable {\n"
                                         "  chain in { type filter hook input priority -10; policy accept;\n"
                                         "    tcp dport 12100-12109 reject with tcp reset; }\n"
                                         "}\n");
    if (!refused.ok())
      return fail("cannot close host 2's server", QString::fromLocal8Bit(refused.err));
    sender.setHostName(kSender);
    const QString outbox = sender.temp() + QStringLiteral("/outbox");
    QDir().mkpath(outbox);
    const QStringList names{QStringLiteral("IMG_2041.jpg"),      QStringLiteral("IMG_2042.jpg"),
                            QStringLiteral("IMG_2043.jpg"),      QStringLiteral("trip-plan.pdf"),
                            QStringLiteral("hotel-booking.pdf"), QStringLiteral("train-tickets.pdf"),
                            QStringLiteral("packing-list.txt")};
    // The options come first and the file paths are appended behind them by the loop below.
    QStringList arguments{QStringLiteral("send"), QStringLiteral("--to"), self.address(), QStringLiteral("--text"),
                          kOfferText};
    // Each file is half as large again as the one before: 184320 bytes, then 276480, up to 2099520
    // for the seventh, 5929920 together. The offer so has varied sizes.
    qint64 size = 180 * 1024;
    for (const QString &name : names) {
      if (!writeRandomFile(outbox + QLatin1Char('/') + name, size))
        return fail("cannot write the files to send");
      arguments.append(outbox + QLatin1Char('/') + name);
      size = size * 3 / 2;
    }
    if (!sender.startTossly(arguments))
      return fail("the sender did not start");
    // The sender runs by itself meanwhile; the wait is what lets this process handle its offer. On
    // a timeout the sender's own error output is the detail.
    if (!waitFor([&] { return app.offers().pending(); }, kWaitMs))
      return fail("no offer to ask about", QString::fromLocal8Bit(sender.tosslyErrors()));
  }
  QTest::qWait(kSettleMs);

  // QImage::save picks the format from the suffix of the path, so an unknown suffix ends in this
  // failure as well.
  const QImage picture = window->grabWindow();
  if (picture.isNull() || !picture.save(out))
    return fail("cannot save", out);
  std::printf("%s: %dx%d, scene %s\n", qPrintable(out), picture.width(), picture.height(), qPrintable(scene));
  // Nobody answers the question, so the sender is stopped here, and only after the picture, which
  // must show the offer still open.
  if (scene == QStringLiteral("ask"))
    lab.host(1).killTossly();
  return 0;
}
