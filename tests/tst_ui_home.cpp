// The home screen driven as a person would, in a lab of network namespaces:
// host 1 is this process (moved into the namespace before anything else
// runs), the other hosts run `tossly serve` peers. Runs under Xvfb; needs
// root. Nothing leaves the lab.

// clang-format off
// First: the send state model holds a toast host it only declares.
#include "view/dialog/toast_host.h"
// clang-format on

#include "page/receive_state_model.h"
#include "page/send_state_model.h"
#include "page/zephyn_app.h"
#include "provider/app_context.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"
#include "support/lab.h"
#include "support/test_files.h"
#include "support/ui/ui_lab.h"
#include "utils/logger.h"
#include "view/dialog/dialog_requests.h"
#include "view/ripple_clock.h"
#include "view/watcher/window_watcher.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <cstdio>
#include <memory>
#include <vector>

using ui_lab::accessibleDescription;
using ui_lab::centreOf;
using ui_lab::itemNamed;
using ui_lab::itemsNamed;

namespace {

constexpr qint64 kKiB = 1024;
constexpr qint64 kMiB = 1024 * kKiB;
// Peers find the window, and it them, well within this on a loaded machine.
constexpr int kDiscoveryMs = 15000;
// A killed peer's liveness link drops at once; the announcement time-out
// that would also remove it is far longer than this.
constexpr int kDepartureMs = 5000;
constexpr int kTransferMs = 30000;
// Long enough for an endless animation to draw a dozen frames.
constexpr int kIdleCheckMs = 400;
// Slow enough that a few MiB take seconds, so the screen can be seen
// while they move.
const QString kSlowRate = QStringLiteral("16mbit");

const QString kOfficePc = QStringLiteral("Office PC");
const QString kLaptop = QStringLiteral("Lin's laptop");
// Sorts before the others: a row that sorted by name would put it first.
const QString kLatePeer = QStringLiteral("Archive NAS");

// The window's own instance with its folders under `root`.
struct Window {
  explicit Window(const QString &root) : platform(root) {}
  FakePlatform platform;
  std::unique_ptr<ZephynApp> app;
  QQuickItem *content() const { return app->window()->contentItem(); }
  QString downloads() const { return *platform.downloads; }
};

bool throttle(const QStringList &prefix, const QString &rate) {
  return lab_command::run(prefix + QStringList{QStringLiteral("tc"), QStringLiteral("qdisc"), QStringLiteral("replace"),
                                               QStringLiteral("dev"), QStringLiteral("eth0"), QStringLiteral("root"),
                                               QStringLiteral("tbf"), QStringLiteral("rate"), rate,
                                               QStringLiteral("burst"), QStringLiteral("64kb"),
                                               QStringLiteral("latency"), QStringLiteral("400ms")})
      .ok();
}

bool unthrottle(const QStringList &prefix) {
  return lab_command::run(prefix + QStringList{QStringLiteral("tc"), QStringLiteral("qdisc"), QStringLiteral("del"),
                                               QStringLiteral("dev"), QStringLiteral("eth0"), QStringLiteral("root")})
      .ok();
}

QStringList inHost(const LabHost &host) {
  return {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), host.ns()};
}

// Drag events as the window system delivers them, at `pos` in the window.
void dragEnter(QWindow *window, QPoint pos, QMimeData *mime) {
  QDragEnterEvent enter(pos, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &enter);
}
void dragMove(QWindow *window, QPoint pos, QMimeData *mime) {
  QDragMoveEvent move(pos, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &move);
}
void dragLeave(QWindow *window) {
  QDragLeaveEvent leave;
  QCoreApplication::sendEvent(window, &leave);
}
void drop(QWindow *window, QPoint pos, QMimeData *mime) {
  QDropEvent event(QPointF(pos), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &event);
}

// The drawing beside `button` that shows a progress (the history button's border).
QQuickItem *progressBorderOf(QQuickItem *button) {
  if (!button || !button->parentItem())
    return nullptr;
  for (QQuickItem *sibling : button->parentItem()->childItems()) {
    if (sibling != button && sibling->isVisible() && sibling->property("progress").isValid())
      return sibling;
  }
  return nullptr;
}

bool highlighted(QQuickItem *tile) { return tile && tile->property("highlighted").toBool(); }

// What the window logged about `address` (its links, pings and address
// checks), the latest lines last: why a tile stayed can be read from one run.
QString windowLogAbout(const QString &address) {
  QFile file(logger.folder() + QStringLiteral("/log.txt"));
  if (!file.open(QIODevice::ReadOnly))
    return QStringLiteral("no window log at ") + file.fileName();
  QStringList lines;
  for (const QByteArray &line : file.readAll().split('\n')) {
    if (line.contains(address.toUtf8()))
      lines.append(QString::fromUtf8(line));
  }
  constexpr qsizetype kShownLines = 60;
  return QStringLiteral("window log about %1:\n").arg(address) +
         lines.mid(qMax<qsizetype>(0, lines.size() - kShownLines)).join(u'\n');
}

} // namespace

class TestUiHome : public QObject {
  Q_OBJECT
public:
  explicit TestUiHome(Lab &lab) : m_lab(lab) {}

private:
  Lab &m_lab;
  int m_windows = 0;

  LabHost &self() { return m_lab.host(0); }

  std::unique_ptr<Window> startWindow(const QLocale &locale) {
    auto window = std::make_unique<Window>(self().temp() + QStringLiteral("/window") + QString::number(++m_windows));
    FakePlatform &platform = window->platform;
    platform.hostName = QStringLiteral("This window");
    platform.addInterface(QStringLiteral("lo"), {QStringLiteral("127.0.0.1")}, true);
    platform.addInterface(QStringLiteral("eth0"), {self().address()});
    platform.wifiNetworkName = QStringLiteral("Office");
    platform.connectivity = Connectivity::wifi;
    platform.machineIdentifier = QStringLiteral("ui-window-%1").arg(m_windows);
    window->app = std::make_unique<ZephynApp>(AppOptions{.platform = &platform, .tray = false, .locale = locale});
    runTask(window->app->start(), 30000);
    return window;
  }

  QQuickItem *tile(Window &window, const QString &name) {
    return itemNamed(window.content(), QAccessible::Button, name);
  }

  // Waits until `host`'s tossly has ended and gives its exit code.
  int waitForExit(LabHost &host, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    while (host.tosslyRunning() && !deadline.hasExpired())
      QTest::qWait(50);
    return host.interruptTossly();
  }

private Q_SLOTS:
  void homeScreenFollowsPeersDropsIncomingFilesAndTheTray() {
    LabHost &office = m_lab.host(1);
    LabHost &laptop = m_lab.host(2);
    office.setHostName(kOfficePc);
    laptop.setHostName(kLaptop);
    QVERIFY(office.startReceiver(office.temp() + QStringLiteral("/recv")));
    const QString laptopDir = laptop.temp() + QStringLiteral("/recv");
    QVERIFY(laptop.startReceiver(laptopDir));

    auto window = startWindow(QLocale(QLocale::English, QLocale::UnitedStates));
    QQuickWindow *view = window->app->window();
    QVERIFY(view && view->isVisible());
    QString why;
    QVERIFY2(ui_lab::allThreadsIn(self().ns(), &why), qPrintable(why));
    QTRY_VERIFY2_WITH_TIMEOUT(itemNamed(window->content(), QAccessible::StaticText, QStringLiteral("Wi-Fi: Office")),
                              qPrintable(ui_lab::namedItems(window->content())), kDiscoveryMs);

    // Both peers appear, named after their hosts.
    QTRY_VERIFY_WITH_TIMEOUT(tile(*window, kOfficePc) && tile(*window, kLaptop), kDiscoveryMs);
    const QPointer<QQuickItem> laptopTile = tile(*window, kLaptop);

    // Idle, the window draws only while the ripple grows: once it rests,
    // nothing else (no endless animation, no timer of the screens) asks for
    // frames. A peer's announcement may redraw a tile once.
    auto *ripple = view->findChild<RippleClock *>();
    QVERIFY(ripple);
    ripple->setRestMs(kIdleCheckMs * 20);
    QTRY_VERIFY_WITH_TIMEOUT(!ripple->growing(), RippleClock::kGrowMs * 2);
    QSignalSpy frames(view, &QQuickWindow::frameSwapped);
    QTest::qWait(kIdleCheckMs);
    QVERIFY2(frames.count() <= 2, qPrintable(QStringLiteral("%1 frames while idle").arg(frames.count())));
    ripple->setRestMs(RippleClock::kRestMs);
    QTRY_VERIFY(ripple->growing());

    // A killed peer goes at once; the other keeps its tile.
    office.killTossly();
    QTRY_VERIFY2_WITH_TIMEOUT(!tile(*window, kOfficePc), qPrintable(windowLogAbout(office.address())), kDepartureMs);
    QCOMPARE(tile(*window, kLaptop), laptopTile.data());

    // One that starts later goes at the end of the row.
    office.setHostName(kLatePeer);
    QVERIFY(office.startReceiver(office.temp() + QStringLiteral("/recv")));
    QTRY_VERIFY_WITH_TIMEOUT(tile(*window, kLatePeer), kDiscoveryMs);
    QCOMPARE(tile(*window, kLaptop), laptopTile.data());
    QVERIFY2(centreOf(tile(*window, kLatePeer)).x() > centreOf(laptopTile).x(),
             "the later peer is not after the earlier one");

    // A drag that only passes over a tile leaves no highlight.
    QMimeData files;
    const QString outbox = self().temp() + QStringLiteral("/outbox");
    QVERIFY(QDir().mkpath(outbox));
    const QString big = outbox + QStringLiteral("/photos.bin");
    const QString small = outbox + QStringLiteral("/notes.txt");
    QVERIFY(writeRandomFile(big, 4 * kMiB));
    QVERIFY(writeRandomFile(small, 3 * kKiB));
    files.setUrls({QUrl::fromLocalFile(big), QUrl::fromLocalFile(small)});
    const QPoint onLaptop = centreOf(laptopTile);
    const QPoint offTiles(10, view->height() - 10);
    dragEnter(view, onLaptop, &files);
    QVERIFY(highlighted(laptopTile));
    dragMove(view, offTiles, &files);
    QVERIFY(!highlighted(laptopTile));
    dragMove(view, onLaptop, &files);
    QVERIFY(highlighted(laptopTile));
    dragLeave(view);
    QVERIFY(!highlighted(laptopTile));

    // Dropped files go to that peer at once; the tile tells while they move.
    QVERIFY(throttle({}, kSlowRate)); // this host's own eth0: uploads take seconds
    dragEnter(view, onLaptop, &files);
    dragMove(view, onLaptop, &files);
    QVERIFY(highlighted(laptopTile));
    drop(view, onLaptop, &files);
    QVERIFY(!highlighted(laptopTile));
    QTRY_VERIFY_WITH_TIMEOUT(accessibleDescription(laptopTile).startsWith(QStringLiteral("Sending...")), 10000);
    // Under way, it tells how far the send has come.
    QTRY_VERIFY_WITH_TIMEOUT(accessibleDescription(laptopTile).endsWith(QStringLiteral(" %")), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(window->app->sending().status(), QStringLiteral("finished"), kTransferMs);
    QVERIFY(unthrottle({}));
    QCOMPARE(sha256Of(laptopDir + QStringLiteral("/photos.bin")), sha256Of(big));
    QCOMPARE(sha256Of(laptopDir + QStringLiteral("/notes.txt")), sha256Of(small));
    // The check mark shows briefly, then the send state is cleared.
    QTRY_COMPARE_WITH_TIMEOUT(window->app->sending().status(), QString(), 5000);
    QCOMPARE(accessibleDescription(laptopTile), QString());

    // A peer sending here turns the history button into "Receiving".
    const QString incoming = laptop.temp() + QStringLiteral("/holiday.bin");
    QVERIFY(writeRandomFile(incoming, 6 * kMiB));
    QVERIFY(throttle(inHost(laptop), kSlowRate));
    QVERIFY(itemNamed(window->content(), QAccessible::Button, QStringLiteral("Records")));
    QVERIFY(laptop.startTossly(
        {QStringLiteral("send"), QStringLiteral("--to"), self().address(), incoming, QStringLiteral("--json")}));
    QTRY_VERIFY_WITH_TIMEOUT(itemNamed(window->content(), QAccessible::Button, QStringLiteral("Receiving")), 15000);
    // Its border shows and grows with the transfer.
    QQuickItem *border =
        progressBorderOf(itemNamed(window->content(), QAccessible::Button, QStringLiteral("Receiving")));
    QVERIFY(border);
    QTRY_VERIFY_WITH_TIMEOUT(border->property("progress").toDouble() > 0, 10000);
    const double early = border->property("progress").toDouble();
    QTRY_VERIFY_WITH_TIMEOUT(border->property("progress").toDouble() > early, 10000);
    QCOMPARE(waitForExit(laptop, kTransferMs), 0);
    QVERIFY(unthrottle(inHost(laptop)));
    QCOMPARE(sha256Of(window->downloads() + QStringLiteral("/holiday.bin")), sha256Of(incoming));
    QTRY_VERIFY_WITH_TIMEOUT(itemNamed(window->content(), QAccessible::Button, QStringLiteral("Records")), 5000);

    // Where a tray is shown (none is drawn here), closing hides into it and
    // sleeps; showing the window wakes it.
    window->app->windowWatcher().setTrayAvailable(true);
    view->close();
    QTRY_VERIFY(!view->isVisible());
    QVERIFY(window->app->windowWatcher().sleeping());
    view->show();
    QTRY_VERIFY(!window->app->windowWatcher().sleeping());

    // Hidden, the server still takes files, and a transfer brings the window back.
    view->close();
    QTRY_VERIFY(!view->isVisible());
    QVERIFY(window->app->windowWatcher().sleeping());
    const QString whileHidden = laptop.temp() + QStringLiteral("/while-hidden.txt");
    QVERIFY(writeRandomFile(whileHidden, 10 * kKiB));
    QVERIFY(laptop.startTossly(
        {QStringLiteral("send"), QStringLiteral("--to"), self().address(), whileHidden, QStringLiteral("--json")}));
    QCOMPARE(waitForExit(laptop, kTransferMs), 0);
    QCOMPARE(sha256Of(window->downloads() + QStringLiteral("/while-hidden.txt")), sha256Of(whileHidden));
    QTRY_VERIFY(view->isVisible() && !window->app->windowWatcher().sleeping());
  }

  // Other programs hold every port the server may take: the window stays,
  // says so in a dialog a screen reader can name and the keyboard can close,
  // and goes on finding peers, telling them port 0.
  void serverThatCannotStartIsShown() {
    std::vector<std::unique_ptr<QTcpServer>> held;
    for (int port = 12100; port <= 12109; ++port) {
      held.push_back(std::make_unique<QTcpServer>());
      QVERIFY(held.back()->listen(QHostAddress(QStringLiteral("0.0.0.0")), static_cast<quint16>(port)));
    }
    LabHost &office = m_lab.host(1);
    office.setHostName(kOfficePc);
    QVERIFY(office.startReceiver(office.temp() + QStringLiteral("/busy-ports")));

    auto window = startWindow(QLocale(QLocale::English));
    QQuickWindow *view = window->app->window();
    QVERIFY(view && view->isVisible());
    const QString title = QStringLiteral("This computer cannot receive files");
    QTRY_VERIFY2(itemNamed(window->content(), QAccessible::Dialog, title),
                 qPrintable(ui_lab::namedItems(window->content())));
    QQuickItem *dialog = itemNamed(window->content(), QAccessible::Dialog, title);
    QVERIFY(accessibleDescription(dialog).contains(QStringLiteral("all of ports 12100–12109")));
    QVERIFY(itemNamed(dialog, QAccessible::StaticText, accessibleDescription(dialog)));
    QQuickItem *gotIt = itemNamed(dialog, QAccessible::Button, QStringLiteral("Got it"));
    QVERIFY(gotIt);
    QTRY_VERIFY(gotIt->hasActiveFocus());
    QCOMPARE(window->app->context().deviceInfo().state().port, 0);

    // Enter on the focused button closes it; so does Escape.
    QTest::keyClick(view, Qt::Key_Return);
    QTRY_VERIFY(!itemNamed(window->content(), QAccessible::Dialog, title));
    window->app->dialogs().showNotice(title, QStringLiteral("Once more"));
    QTRY_VERIFY(itemNamed(window->content(), QAccessible::Dialog, title));
    QTest::keyClick(view, Qt::Key_Escape);
    QTRY_VERIFY(!itemNamed(window->content(), QAccessible::Dialog, title));

    // Discovery goes on: the peer shows up.
    QTRY_VERIFY2_WITH_TIMEOUT(tile(*window, kOfficePc), qPrintable(ui_lab::namedItems(window->content())),
                              kDiscoveryMs);
    office.interruptTossly();
  }

  void textsFollowTheSystemLocale_data() {
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("networkLine");
    QTest::addColumn<QString>("historyButton");
    QTest::newRow("German: English texts")
        << QLocale(QLocale::German, QLocale::Germany) << QStringLiteral("Wi-Fi: Office") << QStringLiteral("Records");
    QTest::newRow("zh_TW: Chinese texts")
        << QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan)
        << QStringLiteral("当前网络:Office") << QStringLiteral("接收记录");
  }

  void textsFollowTheSystemLocale() {
    QFETCH(QLocale, locale);
    QFETCH(QString, networkLine);
    QFETCH(QString, historyButton);
    auto window = startWindow(locale);
    QTRY_VERIFY2_WITH_TIMEOUT(itemNamed(window->content(), QAccessible::StaticText, networkLine),
                              qPrintable(ui_lab::namedItems(window->content())), 10000);
    QVERIFY2(itemNamed(window->content(), QAccessible::Button, historyButton),
             qPrintable(ui_lab::namedItems(window->content())));
  }
};

int main(int argc, char **argv) { return ui_lab::runWindowTest<TestUiHome>(3, argc, argv); }

#include "tst_ui_home.moc"
