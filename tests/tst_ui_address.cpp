// A device on another subnet of the same link, with multicast between the
// two dropped: discovery cannot find it, its address typed into the find
// tips can. Host 1 is this process (moved into the namespace before anything
// else runs) with the window; host 2 runs `tossly serve`. Runs under Xvfb;
// needs root. Nothing leaves the lab.

// clang-format off
// First: the send state model holds a toast host it only declares.
#include "view/dialog/toast_host.h"
// clang-format on

#include "page/send_state_model.h"
#include "page/zephyn_app.h"
#include "provider/app_context.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"
#include "support/lab.h"
#include "support/lab_command.h"
#include "support/test_files.h"
#include "support/ui/ui_lab.h"

#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QMimeData>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <memory>

using ui_lab::accessibleDescription;
using ui_lab::centreOf;
using ui_lab::itemNamed;

namespace {

// Discovery gets 15 s: the window runs that long beside host 2 (announcing
// every 4 s, the sweep running at start) without a tile for it.
constexpr int kNoTileMs = 15000;
constexpr int kAddMs = 5000;
constexpr int kTransferMs = 30000;

const QString kHost2 = QStringLiteral("host2");
const QString kWindowAddress = QStringLiteral("10.1.0.1");
const QString kHost2Address = QStringLiteral("10.2.0.1");
const QString kAddedByAddress = QStringLiteral("Added by address");

struct Window {
  explicit Window(const QString &root) : platform(root) {}
  FakePlatform platform;
  std::unique_ptr<ZephynApp> app;
  QQuickWindow *view() const { return app->window(); }
  QQuickItem *content() const { return app->window()->contentItem(); }
};

} // namespace

class TestUiAddress : public QObject {
  Q_OBJECT
public:
  explicit TestUiAddress(Lab &lab) : m_lab(lab) {}

private:
  Lab &m_lab;
  std::unique_ptr<Window> m_window;

  LabHost &self() { return m_lab.host(0); }
  LabHost &host2() { return m_lab.host(1); }
  QString host2Dir() { return host2().temp() + QStringLiteral("/recv"); }
  QString windowRoot() { return self().temp() + QStringLiteral("/window"); }

  QQuickItem *named(QAccessible::Role role, const QString &name) { return itemNamed(m_window->content(), role, name); }
  QQuickItem *tile() { return named(QAccessible::Button, kHost2); }
  QString items() { return ui_lab::namedItems(m_window->content()); }

  // The window program, started as from the menu; the same folders each time.
  void startWindow() {
    m_window = std::make_unique<Window>(windowRoot());
    FakePlatform &platform = m_window->platform;
    platform.hostName = QStringLiteral("This window");
    platform.addInterface(QStringLiteral("lo"), {QStringLiteral("127.0.0.1")}, true);
    platform.addInterface(QStringLiteral("eth0"), {kWindowAddress});
    platform.connectivity = Connectivity::ethernet;
    platform.machineIdentifier = QStringLiteral("ui-address-window");
    m_window->app = std::make_unique<ZephynApp>(
        AppOptions{.platform = &platform, .tray = false, .locale = QLocale(QLocale::English)});
    runTask(m_window->app->start(), 30000);
  }

  void type(const QString &text) {
    for (const QChar c : text)
      QTest::keyClick(m_window->view(), c.toLatin1());
  }

private Q_SLOTS:
  void initTestCase() {
    // One link, two subnets, a route to each other's over the link. This
    // process sits in host 1's namespace already: its commands run here.
    for (const QStringList &command :
         {QStringList{"ip", "address", "flush", "dev", "eth0"},
          QStringList{"ip", "address", "add", kWindowAddress + QStringLiteral("/24"), "dev", "eth0"},
          QStringList{"ip", "route", "add", "10.2.0.0/24", "dev", "eth0"}}) {
      const LabResult result = lab_command::run(command);
      QVERIFY2(result.ok(), result.err.constData());
    }
    QVERIFY(host2().setAddress(kHost2Address + QStringLiteral("/24")));
    QVERIFY(host2().run({"ip", "route", "add", "10.1.0.0/24", "dev", "eth0"}).ok());
    // host2 neither sends nor hears multicast: no announcement crosses.
    QVERIFY(host2().dropMulticast(true));

    host2().setHostName(kHost2);
    QVERIFY(host2().startReceiver(host2Dir()));
    startWindow();
    QString why;
    QVERIFY2(ui_lab::allThreadsIn(self().ns(), &why), qPrintable(why));
  }

  // The screens' bindings ran without a single complaint.
  void cleanupTestCase() {
    QFile log(m_window->platform.temporary + QStringLiteral("/log/log.txt"));
    const bool read = log.open(QIODevice::ReadOnly);
    QStringList complaints;
    for (const QByteArray &line : log.readAll().split('\n')) {
      if (line.contains(" QML: "))
        complaints.append(QString::fromUtf8(line));
    }
    m_window.reset();
    QVERIFY2(read, qPrintable(log.fileName()));
    QVERIFY2(complaints.isEmpty(), qPrintable(complaints.join(QLatin1Char('\n'))));
  }

  void aDeviceOnAnotherSubnetIsAddedByItsAddress() {
    // Discovery does not reach it.
    QVERIFY2(!QTest::qWaitFor([this] { return tile() != nullptr; }, kNoTileMs), qPrintable(items()));

    // From the keyboard: the link opens the tips with the keyboard in the field.
    QQuickItem *link = named(QAccessible::Link, QStringLiteral("Can't find other devices?"));
    QVERIFY2(link, qPrintable(items()));
    link->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(m_window->view(), Qt::Key_Return);
    QTRY_VERIFY2(named(QAccessible::EditableText, QStringLiteral("Device address")), qPrintable(items()));
    QQuickItem *field = named(QAccessible::EditableText, QStringLiteral("Device address"));
    QTRY_VERIFY(field->hasActiveFocus());
    QQuickItem *add = named(QAccessible::Button, QStringLiteral("Add"));
    QVERIFY2(add, qPrintable(items()));

    // Something that is not an address is refused before anything is asked.
    type(QStringLiteral("https://") + kHost2Address);
    QSignalSpy toasts(&m_window->app->toasts(), &ToastHost::requested);
    QTest::keyClick(m_window->view(), Qt::Key_Return);
    QTRY_COMPARE(toasts.size(), 1);
    QVERIFY2(toasts.first().first().toString().contains(QStringLiteral("is not a device address")),
             qPrintable(toasts.first().first().toString()));
    QVERIFY(m_window->app->context().remembered().state().isEmpty());

    // An address where nothing answers.
    field->setProperty("text", QString());
    type(QStringLiteral("10.2.0.99:12100"));
    QTest::keyClick(m_window->view(), Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(toasts.size(), 2, 10000);
    QCOMPARE(toasts.last().first().toString(), QStringLiteral("No Tossly device found at 10.2.0.99:12100"));

    // host2's address, then Tab to "Add" and Space.
    field->setProperty("text", QString());
    type(kHost2Address);
    QTest::keyClick(m_window->view(), Qt::Key_Tab);
    QTRY_VERIFY(add->hasActiveFocus());
    QElapsedTimer sinceAdd;
    sinceAdd.start();
    QTest::keyClick(m_window->view(), Qt::Key_Space);
    QTRY_VERIFY2_WITH_TIMEOUT(tile(), qPrintable(items()), kAddMs);
    QVERIFY2(sinceAdd.elapsed() < kAddMs, qPrintable(QString::number(sinceAdd.elapsed())));
    QCOMPARE(accessibleDescription(tile()), kAddedByAddress);
    QCOMPARE(field->property("text").toString(), QString());
    QCOMPARE(m_window->app->context().remembered().state(), QStringList{kHost2Address});

    // A file dropped on it arrives intact.
    const QString file = self().temp() + QStringLiteral("/across.bin");
    QVERIFY(writeRandomFile(file, 3 * 1024 * 1024));
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(file)});
    const QPoint onTile = centreOf(tile());
    QDragEnterEvent enter(onTile, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(m_window->view(), &enter);
    QDragMoveEvent move(onTile, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(m_window->view(), &move);
    QDropEvent drop(QPointF(onTile), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(m_window->view(), &drop);
    QTRY_COMPARE_WITH_TIMEOUT(m_window->app->sending().status(), QStringLiteral("finished"), kTransferMs);
    QCOMPARE(sha256Of(host2Dir() + QStringLiteral("/across.bin")), sha256Of(file));
  }

  void theTileComesBackAfterARestart() {
    QVERIFY(tile());
    m_window.reset();
    startWindow();
    QTRY_VERIFY2_WITH_TIMEOUT(tile(), qPrintable(items()), kAddMs);
    QCOMPARE(accessibleDescription(tile()), kAddedByAddress);
  }

  void forgettingFromTheTileMenu() {
    QTRY_VERIFY(tile());
    // A secondary click offers to forget it; Escape leaves it be.
    QTest::mouseClick(m_window->view(), Qt::RightButton, Qt::NoModifier, centreOf(tile()));
    QTRY_VERIFY2(named(QAccessible::MenuItem, QStringLiteral("Forget this device")), qPrintable(items()));
    QTest::keyClick(m_window->view(), Qt::Key_Escape);
    QTRY_VERIFY(!named(QAccessible::MenuItem, QStringLiteral("Forget this device")));
    QVERIFY(tile());
    // The keyboard's menu key on the focused tile offers the same.
    tile()->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(m_window->view(), Qt::Key_F10, Qt::ShiftModifier);
    QTRY_VERIFY2(named(QAccessible::MenuItem, QStringLiteral("Forget this device")), qPrintable(items()));
    QTRY_VERIFY(named(QAccessible::MenuItem, QStringLiteral("Forget this device"))->hasActiveFocus());
    QTest::keyClick(m_window->view(), Qt::Key_Return);
    QTRY_VERIFY2(!tile(), qPrintable(items()));
    QVERIFY(m_window->app->context().remembered().state().isEmpty());
    // The keyboard stays in the device row rather than going with the tile.
    bool inRow = false;
    for (QQuickItem *item = m_window->view()->activeFocusItem(); item && !inRow; item = item->parentItem())
      inRow = item->property("tileWidth").isValid();
    QVERIFY2(inRow, m_window->view()->activeFocusItem() ? m_window->view()->activeFocusItem()->metaObject()->className()
                                                        : "nothing has the keyboard");

    // Gone for good: a restart does not bring it back.
    m_window.reset();
    startWindow();
    QVERIFY(m_window->app->context().remembered().state().isEmpty());
  }
};

int main(int argc, char **argv) { return ui_lab::runWindowTest<TestUiAddress>(2, argc, argv); }

#include "tst_ui_address.moc"
