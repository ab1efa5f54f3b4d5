// Starts the window with its addresses set, opens the scene's part the way a
// person would, over the home screen, and takes the picture.
#include "screenshots/more_scene.h"

#include "page/home_actions.h"
#include "page/update_state.h"
#include "page/zephyn_app.h"
#include "provider/update_notifier.h"
#include "support/client_test_servers.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"
#include "support/lab_host.h"
#include "support/test_authority.h"
#include "support/ui/ui_lab.h"

#include <QDeadlineTimer>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTest>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

namespace {

constexpr int kWaitMs = 30000;
// Longer than any of these parts' fades.
constexpr int kSettleMs = 600;

const QByteArray kManifest =
    R"({"version":"1.4.0","changelog":"Send whole folders at once\nFaster on busy networks\nA clearer history"})";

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

// The menu entry with one of these titles (one per language).
QQuickItem *entry(QQuickItem *content, std::initializer_list<QString> titles) {
  for (const QString &title : titles) {
    if (QQuickItem *item = ui_lab::itemNamed(content, QAccessible::MenuItem, title))
      return item;
  }
  return nullptr;
}

void clickOn(QQuickWindow *window, QQuickItem *item) {
  const QPoint centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre);
}

} // namespace

bool isMoreScene(const QString &scene) {
  return scene == QStringLiteral("more") || scene == QStringLiteral("how-send") || scene == QStringLiteral("tips") ||
         scene == QStringLiteral("update") || scene == QStringLiteral("ports-taken") ||
         scene == QStringLiteral("share-log") || scene == QStringLiteral("address");
}

int moreScene(LabHost &self, const QLocale &locale, const QString &scene, const QString &out) {
  // Every address set, so the menu shows all its entries; the manifest
  // comes from a local server the window trusts once it is told to.
  TestHttpsServer manifestServer;
  manifestServer.setTlsConfiguration(TestAuthority::instance().serverTls);
  manifestServer.setHandler([](const TestHttpRequest &) { return TestHttpResponse::json(kManifest); });
  if (!manifestServer.listen())
    return fail("the manifest server did not start");
  qputenv("TOSSLY_UPDATE_URL", manifestServer.url(QString()).toUtf8());
  qputenv("TOSSLY_DOWNLOAD_URL", "https://download.example/tossly");
  qputenv("TOSSLY_COMMUNITY_URL", "https://community.example/tossly");
  qputenv("TOSSLY_SOCIAL_URL", "https://social.example/tossly");
  // The default build has no feedback address: "Share Log" stands in for it.
  qputenv("TOSSLY_FEEDBACK_URL", scene == QStringLiteral("share-log") ? "" : "https://feedback.example/tossly");

  FakePlatform platform(self.temp() + QStringLiteral("/window"));
  platform.hostName = QStringLiteral("Desk");
  platform.addInterface(QStringLiteral("lo"), {QStringLiteral("127.0.0.1")}, true);
  platform.addInterface(QStringLiteral("eth0"), {self.address()});
  platform.wifiNetworkName = QStringLiteral("Office");
  platform.connectivity = Connectivity::wifi;
  platform.machineIdentifier = QStringLiteral("screenshot-more");
  // Other programs hold every port the server may take: the window says so.
  std::vector<std::unique_ptr<QTcpServer>> held;
  if (scene == QStringLiteral("ports-taken")) {
    for (int port = 12100; port <= 12109; ++port) {
      held.push_back(std::make_unique<QTcpServer>());
      if (!held.back()->listen(QHostAddress(QStringLiteral("0.0.0.0")), static_cast<quint16>(port)))
        return fail("cannot hold the server's ports");
    }
  }
  ZephynApp app(AppOptions{.platform = &platform, .tray = false, .locale = locale});
  // Only the update scene trusts the server, so the other pictures show no notice.
  if (scene == QStringLiteral("update"))
    app.updateNotifier().addTrustedAuthorities({TestAuthority::instance().authority});
  runTask(app.start(), kWaitMs);
  QQuickWindow *window = app.window();
  QQuickItem *content = window->contentItem();
  QTest::qWait(kSettleMs);

  if (scene == QStringLiteral("tips")) {
    app.home().showFindTips();
  } else if (scene == QStringLiteral("address")) {
    // The tips with an address typed, the keyboard in the field.
    app.home().showFindTips();
    QTest::qWait(kSettleMs);
    QQuickItem *field = ui_lab::itemNamed(content, QAccessible::EditableText, QStringLiteral("Device address"));
    if (!field)
      field = ui_lab::itemNamed(content, QAccessible::EditableText, QStringLiteral("设备地址"));
    if (!field)
      return fail("no \"Device address\"", ui_lab::namedItems(content));
    field->forceActiveFocus(Qt::TabFocusReason);
    for (const char c : QByteArrayLiteral("10.2.0.1"))
      QTest::keyClick(window, c);
    // To "Add" and back: the focus ring shows for the keyboard's moves.
    QTest::keyClick(window, Qt::Key_Tab);
    QTest::keyClick(window, Qt::Key_Backtab, Qt::ShiftModifier);
  } else if (scene == QStringLiteral("ports-taken")) {
    // The dialog comes by itself once the network side has tried the server.
  } else {
    app.home().openMore();
    QTest::qWait(kSettleMs);
    if (scene == QStringLiteral("how-send")) {
      QQuickItem *howSend =
          entry(content, {QStringLiteral("How to send on desktop"), QStringLiteral("如何在电脑端发送")});
      if (!howSend)
        return fail("no \"How to send on desktop\"", ui_lab::namedItems(content));
      clickOn(window, howSend);
    } else if (scene == QStringLiteral("update")) {
      QQuickItem *check = entry(content, {QStringLiteral("Check updates"), QStringLiteral("检查更新")});
      if (!check)
        return fail("no \"Check updates\"", ui_lab::namedItems(content));
      clickOn(window, check);
      if (!waitFor([&] { return app.updates().noticeVisible(); }, kWaitMs))
        return fail("the check found no newer version");
    }
  }
  QTest::qWait(kSettleMs);

  const QImage picture = window->grabWindow();
  if (picture.isNull() || !picture.save(out))
    return fail("cannot save", out);
  std::printf("%s: %dx%d, scene %s\n", qPrintable(out), picture.width(), picture.height(), qPrintable(scene));
  return 0;
}
