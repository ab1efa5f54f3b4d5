// The home screen's more menu, how-to-send dialog, find tips and update
// notice, driven with the pointer as a person would. The window's network
// side runs in a lab host's namespace (this process enters it before
// anything else runs); nothing leaves the lab. Runs under Xvfb; needs root.

// clang-format off
// First: the send state model holds a toast host it only declares.
#include "view/dialog/toast_host.h"
// clang-format on

#include "page/app_links.h"
#include "page/home_actions.h"
#include "page/update_state.h"
#include "page/zephyn_app.h"
#include "provider/update_notifier.h"
#include "support/client_test_servers.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"
#include "support/lab.h"
#include "support/test_authority.h"
#include "support/ui/ui_lab.h"
#include "view/dialog/dialog_requests.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QStyleHints>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <memory>

using ui_lab::centreOf;
using ui_lab::itemNamed;
using ui_lab::itemsNamed;

namespace {

// Far longer than any fade here (100 and 200 ms) on a loaded machine.
constexpr int kFadeMs = 3000;

const QString kHowSend = QStringLiteral("How to send on desktop");
const QString kCheckUpdates = QStringLiteral("Check updates");
const QString kFindTip = QStringLiteral("Open Tossly on all devices");
const QString kFeedback = QStringLiteral("Send feedback");
const QString kNewVersion = QStringLiteral("New version");
const QString kChangelog = QStringLiteral("Sends folders as they are");
const QByteArray kManifestPath = "/changelogs/linux.json";

} // namespace

class TestUiMore : public QObject {
  Q_OBJECT
public:
  explicit TestUiMore(Lab &lab) : m_lab(lab) {}

private:
  Lab &m_lab;
  std::unique_ptr<FakePlatform> m_platform;
  // Serves a manifest that announces a far newer version, under a
  // certificate the window trusts only once the test says so.
  std::unique_ptr<TestHttpsServer> m_manifest;
  std::unique_ptr<ZephynApp> m_app;

  QQuickWindow *view() const { return m_app->window(); }
  QQuickItem *content() const { return m_app->window()->contentItem(); }
  QQuickItem *named(QAccessible::Role role, const QString &name) const { return itemNamed(content(), role, name); }
  bool menuOpen() const { return !itemsNamed(content(), QAccessible::MenuItem, kHowSend).isEmpty(); }
  // Open and staying: a click that closes the menu hides it at once or starts
  // its fade-out, which marks the menu's layer (an item around the panel's
  // own click area) as popping.
  bool menuStays() const {
    if (!menuOpen())
      return false;
    for (QQuickItem *it = named(QAccessible::Pane, QStringLiteral("More")); it; it = it->parentItem()) {
      if (const QVariant popping = it->property("popping"); popping.isValid())
        return !popping.toBool();
    }
    return false;
  }
  // A place on the home screen beside the menu, the tips and the notice.
  QPoint empty() const { return QPoint(120, view()->height() / 2); }

  void click(QPoint at, Qt::MouseButton button = Qt::LeftButton) {
    QTest::mouseClick(view(), button, Qt::NoModifier, at);
  }
  void click(QQuickItem *item) { click(centreOf(item)); }

  void openMenu() {
    QVERIFY(named(QAccessible::Button, QStringLiteral("More")));
    click(named(QAccessible::Button, QStringLiteral("More")));
    QTRY_VERIFY(menuOpen());
  }

private Q_SLOTS:
  void initTestCase() {
    LabHost &self = m_lab.host(0);
    m_platform = std::make_unique<FakePlatform>(self.temp() + QStringLiteral("/window"));
    m_platform->hostName = QStringLiteral("This window");
    m_platform->addInterface(QStringLiteral("lo"), {QStringLiteral("127.0.0.1")}, true);
    m_platform->addInterface(QStringLiteral("eth0"), {self.address()});
    m_platform->wifiNetworkName = QStringLiteral("Office");
    m_platform->connectivity = Connectivity::wifi;
    m_platform->machineIdentifier = QStringLiteral("ui-more-window");

    m_manifest = std::make_unique<TestHttpsServer>();
    m_manifest->setTlsConfiguration(TestAuthority::instance().serverTls);
    m_manifest->setHandler([](const TestHttpRequest &request) {
      if (request.path() != kManifestPath)
        return TestHttpResponse::text("not here", 404);
      return TestHttpResponse::json("{\"version\":\"99.0.0\",\"changelog\":\"" + kChangelog.toUtf8() + "\"}");
    });
    QVERIFY(m_manifest->listen());
    // The addresses the window reads at start: no community page, the others set.
    qputenv("TOSSLY_UPDATE_URL", m_manifest->url(QString()).toUtf8());
    qputenv("TOSSLY_DOWNLOAD_URL", "https://download.example/tossly");
    qputenv("TOSSLY_COMMUNITY_URL", "");
    qputenv("TOSSLY_SOCIAL_URL", "https://social.example/tossly");
    qputenv("TOSSLY_FEEDBACK_URL", "https://feedback.example/tossly");

    m_app = std::make_unique<ZephynApp>(
        AppOptions{.platform = m_platform.get(), .tray = false, .locale = QLocale(QLocale::English)});
    QSignalSpy checked(&m_app->updateNotifier(), &UpdateNotifier::checkFinished);
    runTask(m_app->start(), 30000);
    QVERIFY(view() && view()->isVisible());
    QString why;
    QVERIFY2(ui_lab::allThreadsIn(self.ns(), &why), qPrintable(why));
    // The check at start could not trust the server: no notice.
    QTRY_COMPARE_WITH_TIMEOUT(checked.size(), 1, 20000);
    QVERIFY(!named(QAccessible::StaticText, kNewVersion));
  }

  void cleanup() {
    // Whatever a case left open goes, so the next one starts on the bare home screen.
    if (menuOpen())
      click(empty(), Qt::RightButton);
    QTRY_VERIFY(!menuOpen());
    if (named(QAccessible::StaticText, kFindTip))
      click(empty());
    QTRY_VERIFY(!named(QAccessible::StaticText, kFindTip));
  }

  void moreMenuOpensOnceAndClosesOnAClickBesideIt_data() {
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<bool>("fadesFirst");
    QTest::newRow("secondary click: at once") << Qt::RightButton << false;
    QTest::newRow("primary click: after the fade") << Qt::LeftButton << true;
  }

  void moreMenuOpensOnceAndClosesOnAClickBesideIt() {
    QFETCH(Qt::MouseButton, button);
    QFETCH(bool, fadesFirst);
    openMenu();
    // A second show replaces the first menu, it does not add one.
    m_app->home().openMore();
    QCOMPARE(itemsNamed(content(), QAccessible::MenuItem, kHowSend).size(), 1);
    QCOMPARE(itemsNamed(content(), QAccessible::MenuItem, kCheckUpdates).size(), 1);

    click(empty(), button);
    if (fadesFirst) {
      QVERIFY2(menuOpen(), "the menu went without fading out");
      QTRY_VERIFY_WITH_TIMEOUT(!menuOpen(), kFadeMs);
    } else {
      QVERIFY2(!menuOpen(), "the menu did not go at once");
    }
  }

  void versionEntryIsNotAButton() {
    openMenu();
    const QString version = QStringLiteral("Version ") + m_app->links().version();
    QQuickItem *line = named(QAccessible::StaticText, version);
    QVERIFY2(line, qPrintable(ui_lab::namedItems(content())));
    QVERIFY(!named(QAccessible::MenuItem, version));
    QVERIFY(!named(QAccessible::Button, version));
    click(line);
    QVERIFY2(menuStays(), "a click on the version closed the menu");
  }

  void howToSendClosesTheMenuAtOnceAndAsksForTheDialog() {
    QSignalSpy asked(&m_app->dialogs(), &DialogRequests::howSendRequested);
    openMenu();
    click(named(QAccessible::MenuItem, kHowSend));
    QVERIFY2(!menuOpen(), "the menu did not go at once");
    QCOMPARE(asked.size(), 1);
    // The dialog shows its three ways; its close button takes it away.
    const QString clickAndSelect = QStringLiteral("Click and Select");
    QTRY_VERIFY(named(QAccessible::StaticText, clickAndSelect));
    QQuickItem *card = named(QAccessible::StaticText, clickAndSelect)->parentItem();
    while (card && card->parentItem() && card->parentItem() != content())
      card = card->parentItem();
    QList<QQuickItem *> closers = itemsNamed(card, QAccessible::Button, QStringLiteral("Close"));
    QCOMPARE(closers.size(), 1);
    click(closers.first());
    QTRY_VERIFY(!named(QAccessible::StaticText, clickAndSelect));
  }

  void entriesWithoutAnAddressAreHidden_data() {
    QTest::addColumn<QAccessible::Role>("role");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("shown");
    QTest::newRow("download card") << QAccessible::Button << QStringLiteral("Download For Other Systems") << true;
    QTest::newRow("community: no address") << QAccessible::MenuItem << QStringLiteral("Discord community") << false;
    QTest::newRow("social") << QAccessible::MenuItem << QStringLiteral("Follow Tossly‘s X") << true;
    QTest::newRow("feedback") << QAccessible::MenuItem << kFeedback << true;
    QTest::newRow("check updates") << QAccessible::MenuItem << kCheckUpdates << true;
  }

  void entriesWithoutAnAddressAreHidden() {
    QFETCH(QAccessible::Role, role);
    QFETCH(QString, title);
    QFETCH(bool, shown);
    openMenu();
    QCOMPARE(named(role, title) != nullptr, shown);
  }

  void longPressOnFeedbackSharesTheLogAndKeepsTheMenu() {
    openMenu();
    QQuickItem *feedback = named(QAccessible::MenuItem, kFeedback);
    QVERIFY(feedback);
    const qsizetype openedBefore = m_platform->opened.size();
    // Held until the log is offered, however long the press-and-hold takes to fire.
    const QPoint at = centreOf(feedback);
    QTest::mousePress(view(), Qt::LeftButton, Qt::NoModifier, at);
    QTRY_VERIFY_WITH_TIMEOUT(named(QAccessible::AlertMessage, QStringLiteral("Share Log")),
                             QGuiApplication::styleHints()->mousePressAndHoldInterval() + 5000);
    QTest::mouseRelease(view(), Qt::LeftButton, Qt::NoModifier, at);
    QCOMPARE(m_platform->opened.size(), openedBefore + 1);
    QVERIFY2(menuStays(), "the long press closed the menu");
  }

  void checkUpdatesShowsTheNoticeAndNotNowHidesIt() {
    // From here on the window trusts the manifest's server.
    m_app->updateNotifier().addTrustedAuthorities({TestAuthority::instance().authority});
    QSignalSpy checked(&m_app->updateNotifier(), &UpdateNotifier::checkFinished);
    // A screen reader has walked the window before the notice shows: what it
    // learnt of the window then must not hide the notice from it later.
    QString why;
    QVERIFY2(!ui_lab::busTree(&why).isEmpty(), qPrintable(why));
    openMenu();
    click(named(QAccessible::MenuItem, kCheckUpdates));
    QTRY_VERIFY_WITH_TIMEOUT(!menuOpen(), kFadeMs);
    QTRY_COMPARE_WITH_TIMEOUT(checked.size(), 1, 20000);
    QTRY_VERIFY2(named(QAccessible::StaticText, kNewVersion),
                 qPrintable(ui_lab::namedItems(content()) + QStringLiteral(" notice: ") +
                            QString::number(m_app->updates().noticeVisible())));
    QVERIFY(named(QAccessible::StaticText, QStringLiteral("What‘s new:")));
    QVERIFY(named(QAccessible::StaticText, kChangelog));
    QVERIFY(named(QAccessible::Button, QStringLiteral("Update")));
    QQuickItem *notNow = named(QAccessible::Button, QStringLiteral("Not Now"));
    QVERIFY(notNow);
    // Fully in before it is clicked: the fade takes 200 ms.
    QTest::qWait(400);

    // Each of its texts and buttons tells a screen reader where it is: a
    // place inside the window (the bridge offers a place only when there is one).
    const QRect onScreen(m_app->window()->mapToGlobal(QPoint(0, 0)), m_app->window()->size());
    for (const auto &[role, name] :
         {std::pair{QAccessible::StaticText, kNewVersion},
          std::pair{QAccessible::StaticText, QStringLiteral("What‘s new:")},
          std::pair{QAccessible::StaticText, kChangelog}, std::pair{QAccessible::Button, QStringLiteral("Update")},
          std::pair{QAccessible::Button, QStringLiteral("Not Now")}}) {
      QAccessibleInterface *node = QAccessible::queryAccessibleInterface(named(role, name));
      QVERIFY2(node, qPrintable(name));
      const QRect extents = node->rect();
      QVERIFY2(!extents.isEmpty() && onScreen.contains(extents), qPrintable(QStringLiteral("%1 at %2,%3 %4x%5")
                                                                                .arg(name)
                                                                                .arg(extents.x())
                                                                                .arg(extents.y())
                                                                                .arg(extents.width())
                                                                                .arg(extents.height())));
    }

    // A screen reader asking over the accessibility bus, from its own
    // process, gets the same places.
    const QList<ui_lab::BusNode> tree = ui_lab::busTree(&why);
    QVERIFY2(!tree.isEmpty(), qPrintable(why));
    for (const QString &name : {kNewVersion, QStringLiteral("What‘s new:"), kChangelog, QStringLiteral("Update"),
                                QStringLiteral("Not Now")}) {
      const auto node = std::find_if(tree.begin(), tree.end(), [&](const auto &n) { return n.name == name; });
      QVERIFY2(node != tree.end(), qPrintable(name + QStringLiteral(" is not on the accessibility bus")));
      QVERIFY2(!node->extents.isEmpty() && onScreen.contains(node->extents),
               qPrintable(QStringLiteral("%1 at %2,%3 %4x%5 on the bus")
                              .arg(name)
                              .arg(node->extents.x())
                              .arg(node->extents.y())
                              .arg(node->extents.width())
                              .arg(node->extents.height())));
    }

    // Both buttons are reached by Tab.
    for (const QString &name : {QStringLiteral("Update"), QStringLiteral("Not Now")}) {
      QQuickItem *button = named(QAccessible::Button, name);
      for (int i = 0; i < 40 && !button->hasActiveFocus(); ++i)
        QTest::keyClick(view(), Qt::Key_Tab);
      QVERIFY2(button->hasActiveFocus(), qPrintable(name + QStringLiteral(" is not reached by Tab")));
    }

    click(notNow);
    QVERIFY(!m_app->updates().noticeVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!named(QAccessible::StaticText, kNewVersion), kFadeMs);
  }

  void findTipsCloseOnAReleaseBesideThem() {
    QQuickItem *link = named(QAccessible::Link, QStringLiteral("Can't find other devices?"));
    QVERIFY(link);
    QVERIFY(!named(QAccessible::StaticText, kFindTip));
    click(link);
    QTRY_VERIFY(named(QAccessible::StaticText, kFindTip));
    QVERIFY(named(QAccessible::StaticText, QStringLiteral("Connect all devices to the same Wi-Fi")));
    QVERIFY(named(QAccessible::StaticText, QStringLiteral("Grant Tossly the necessary permissions")));

    // Clicks on the tips, even beside the texts, keep them.
    QQuickItem *tip = named(QAccessible::StaticText, kFindTip);
    click(tip);
    click(tip->mapToScene(QPointF(-50, 0)).toPoint());
    QTest::qWait(300);
    QVERIFY2(named(QAccessible::StaticText, kFindTip), "a click on the tips closed them");

    // A click on the link is a click beside them: they close, the link does not open them again.
    click(link);
    QTRY_VERIFY_WITH_TIMEOUT(!named(QAccessible::StaticText, kFindTip), kFadeMs);
    QTest::qWait(300);
    QVERIFY2(!named(QAccessible::StaticText, kFindTip), "the link reacted while the tips were open");

    click(link);
    QTRY_VERIFY(named(QAccessible::StaticText, kFindTip));
    click(empty());
    QTRY_VERIFY_WITH_TIMEOUT(!named(QAccessible::StaticText, kFindTip), kFadeMs);
    // And they open again.
    click(link);
    QTRY_VERIFY(named(QAccessible::StaticText, kFindTip));
  }

  // Where no feedback address is set (the default build), the long press on
  // "Send feedback" is out of reach: "Share Log" takes its place and opens
  // the log folder. A second window, built without that address; last, so
  // that its instance does not show up in the cases above.
  void shareLogStandsInForAHiddenFeedbackEntry() {
    openMenu();
    QVERIFY(named(QAccessible::MenuItem, kFeedback));
    QVERIFY2(!named(QAccessible::MenuItem, QStringLiteral("Share Log")), "both share the log");
    click(empty(), Qt::RightButton);
    QTRY_VERIFY(!menuOpen());

    FakePlatform platform(m_lab.host(0).temp() + QStringLiteral("/no-feedback"));
    platform.hostName = QStringLiteral("No feedback");
    platform.addInterface(QStringLiteral("lo"), {QStringLiteral("127.0.0.1")}, true);
    platform.addInterface(QStringLiteral("eth0"), {m_lab.host(0).address()});
    platform.machineIdentifier = QStringLiteral("ui-more-no-feedback");
    qputenv("TOSSLY_FEEDBACK_URL", "");
    ZephynApp app(AppOptions{.platform = &platform, .tray = false, .locale = QLocale(QLocale::English)});
    runTask(app.start(), 30000);
    QQuickWindow *window = app.window();
    QQuickItem *root = window->contentItem();
    auto clickOn = [window](QQuickItem *item) {
      QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centreOf(item));
    };

    QVERIFY(itemNamed(root, QAccessible::Button, QStringLiteral("More")));
    clickOn(itemNamed(root, QAccessible::Button, QStringLiteral("More")));
    QTRY_VERIFY(itemNamed(root, QAccessible::MenuItem, kHowSend));
    QVERIFY(!itemNamed(root, QAccessible::MenuItem, kFeedback));
    QQuickItem *shareLog = itemNamed(root, QAccessible::MenuItem, QStringLiteral("Share Log"));
    QVERIFY2(shareLog, qPrintable(ui_lab::namedItems(root)));
    QVERIFY(platform.opened.isEmpty());
    clickOn(shareLog);
    QTRY_VERIFY(itemNamed(root, QAccessible::AlertMessage, QStringLiteral("Share Log")));
    QCOMPARE(platform.opened.size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!itemNamed(root, QAccessible::MenuItem, kHowSend), kFadeMs);
  }
};

int main(int argc, char **argv) { return ui_lab::runWindowTest<TestUiMore>(1, argc, argv); }

#include "tst_ui_more.moc"
