// The history screen driven as a person would, in a lab of network
// namespaces: host 1 is this process (moved into the namespace before
// anything else runs), host 2 runs `tossly send`. Runs under Xvfb; needs
// root. Nothing leaves the lab.

// clang-format off
// First: the send state model holds a toast host it only declares.
#include "view/dialog/toast_host.h"
// clang-format on

#include "page/history_list_model.h"
#include "page/receive_state_model.h"
#include "page/send_state_model.h"
#include "page/zephyn_app.h"
#include "provider/app_context.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"
#include "support/lab.h"
#include "support/test_files.h"
#include "support/ui/ui_lab.h"
#include "view/watcher/window_watcher.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <cstdio>
#include <memory>

using ui_lab::accessibleDescription;
using ui_lab::centreOf;
using ui_lab::itemNamed;
using ui_lab::itemsNamed;

namespace {

constexpr qint64 kKiB = 1024;
constexpr qint64 kMiB = 1024 * kKiB;
constexpr int kTransferMs = 30000;
// Sheets, fades and dialogs settle well within this on a loaded machine.
constexpr int kSettleMs = 5000;
// Slow enough that the first session takes seconds, so the sheet can be
// seen while it receives.
const QString kSlowRate = QStringLiteral("16mbit");

const QString kPhotos = QStringLiteral("photos.bin");
const QString kNotes = QStringLiteral("notes.pdf");
const QString kText = QStringLiteral("Meeting notes at https://example.org/agenda");
const QString kSecondText = QStringLiteral("One more thing");

struct Window {
  explicit Window(const QString &root) : platform(root) {}
  FakePlatform platform;
  std::unique_ptr<ZephynApp> app;
  QQuickWindow *view() const { return app->window(); }
  QQuickItem *content() const { return app->window()->contentItem(); }
  QString downloads() const { return *platform.downloads; }
};

QStringList inHost(const LabHost &host) {
  return {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), host.ns()};
}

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

} // namespace

class TestUiHistory : public QObject {
  Q_OBJECT
public:
  explicit TestUiHistory(Lab &lab) : m_lab(lab) {}

private:
  Lab &m_lab;
  std::unique_ptr<Window> m_window;

  LabHost &self() { return m_lab.host(0); }
  LabHost &peer() { return m_lab.host(1); }
  QQuickItem *content() const { return m_window->content(); }
  QString names() const { return ui_lab::namedItems(content()); }

  QQuickItem *sheet() { return itemNamed(content(), QAccessible::Dialog, QStringLiteral("Records")); }
  QQuickItem *entry(const QString &name) { return itemNamed(content(), QAccessible::ListItem, name); }
  QQuickItem *button(const QString &name) { return itemNamed(content(), QAccessible::Button, name); }
  QQuickItem *text(const QString &name) { return itemNamed(content(), QAccessible::StaticText, name); }

  // Sends from the peer and waits until it is done.
  void send(const QStringList &arguments) {
    QVERIFY(peer().startTossly(QStringList{QStringLiteral("send"), QStringLiteral("--to"), self().address()} +
                               arguments + QStringList{QStringLiteral("--json")}));
  }
  int waitForPeer() {
    const QDeadlineTimer deadline(kTransferMs);
    while (peer().tosslyRunning() && !deadline.hasExpired())
      QTest::qWait(50);
    return peer().interruptTossly();
  }

  void click(QQuickItem *item, Qt::MouseButton button = Qt::LeftButton) {
    QVERIFY(item);
    QTest::mouseClick(m_window->view(), button, {}, centreOf(item));
  }

  // Right click on the entry, then the bubble menu's item.
  void chooseFromMenu(const QString &entryName, const QString &itemText) {
    click(entry(entryName), Qt::RightButton);
    QTRY_VERIFY2_WITH_TIMEOUT(itemNamed(content(), QAccessible::MenuItem, itemText), qPrintable(names()), kSettleMs);
    click(itemNamed(content(), QAccessible::MenuItem, itemText));
  }

private Q_SLOTS:
  void initTestCase() {
    m_window = std::make_unique<Window>(self().temp() + QStringLiteral("/window"));
    FakePlatform &platform = m_window->platform;
    platform.hostName = QStringLiteral("This window");
    platform.addInterface(QStringLiteral("lo"), {QStringLiteral("127.0.0.1")}, true);
    platform.addInterface(QStringLiteral("eth0"), {self().address()});
    platform.wifiNetworkName = QStringLiteral("Office");
    platform.connectivity = Connectivity::wifi;
    platform.machineIdentifier = QStringLiteral("ui-history-window");
    m_window->app = std::make_unique<ZephynApp>(
        AppOptions{.platform = &platform, .tray = false, .locale = QLocale(QLocale::English, QLocale::UnitedStates)});
    runTask(m_window->app->start(), 30000);
    // As where the desktop shows a tray (none is drawn here): closing hides the window.
    m_window->app->windowWatcher().setTrayAvailable(true);
    QVERIFY(m_window->view() && m_window->view()->isVisible());
    QString why;
    QVERIFY2(ui_lab::allThreadsIn(self().ns(), &why), qPrintable(why));
    peer().setHostName(QStringLiteral("Lin's laptop"));
  }

  // A session brings the hidden window forward with the sheet open, which
  // then lists both files and the text; a second session leaves one sheet.
  void incomingSessionOpensTheSheetAndListsIt() {
    QQuickWindow *view = m_window->view();
    // The history button opens the empty sheet; Escape closes it.
    click(button(QStringLiteral("Records")));
    QTRY_VERIFY2_WITH_TIMEOUT(sheet() && text(QStringLiteral("No Record Found")), qPrintable(names()), kSettleMs);
    QVERIFY(m_window->app->history().isOpen());
    QTest::keyClick(view, Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(!sheet(), kSettleMs);
    QVERIFY(!m_window->app->history().isOpen());

    // Hidden in the tray.
    view->close();
    QTRY_VERIFY(!view->isVisible());

    const QString outbox = peer().temp() + QStringLiteral("/outbox");
    QVERIFY(QDir().mkpath(outbox));
    QVERIFY(writeRandomFile(outbox + QLatin1Char('/') + kPhotos, 6 * kMiB));
    QVERIFY(writeRandomFile(outbox + QLatin1Char('/') + kNotes, 3 * kKiB));
    QVERIFY(throttle(inHost(peer()), kSlowRate));
    send({outbox + QLatin1Char('/') + kPhotos, outbox + QLatin1Char('/') + kNotes, QStringLiteral("--text"), kText});

    // Forward, with the sheet and its receiving indicator, while the files move.
    QTRY_VERIFY_WITH_TIMEOUT(view->isVisible(), 15000);
    QTRY_VERIFY2_WITH_TIMEOUT(sheet() && text(QStringLiteral("Receiving")), qPrintable(names()), 15000);
    QCOMPARE(waitForPeer(), 0);
    QVERIFY(unthrottle(inHost(peer())));
    QTRY_VERIFY2_WITH_TIMEOUT(entry(kPhotos) && entry(kNotes) && entry(kText), qPrintable(names()), kSettleMs);
    QCOMPARE(accessibleDescription(entry(kPhotos)), QStringLiteral("6.0 MB"));
    // Oldest first within the record, under one title.
    QVERIFY(centreOf(entry(kPhotos)).y() < centreOf(entry(kNotes)).y());
    QVERIFY(centreOf(entry(kNotes)).y() < centreOf(entry(kText)).y());

    // A second session while it is open: still one sheet, the new text on top.
    send({QStringLiteral("--text"), kSecondText});
    QCOMPARE(waitForPeer(), 0);
    QTRY_VERIFY2_WITH_TIMEOUT(entry(kSecondText), qPrintable(names()), kSettleMs);
    QCOMPARE(itemsNamed(content(), QAccessible::Dialog, QStringLiteral("Records")).size(), 1);
    QVERIFY(centreOf(entry(kSecondText)).y() < centreOf(entry(kPhotos)).y());
    // Every arrival highlight has played once and been reported.
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->app->context().history().state().isEmpty(), kSettleMs);
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          for (const ReceiveRecordDto &record : m_window->app->context().history().state()) {
            for (const auto &[id, file] : record.files) {
              if (file.playAnim.value_or(false))
                return false;
            }
          }
          return true;
        }(),
        kSettleMs);
  }

  // Owning the X clipboard at exit would make the application wait for a
  // clipboard manager that Xvfb does not have.
  void cleanupTestCase() { QGuiApplication::clipboard()->clear(); }

  // A drag from the middle of one entry to the middle of the next selects both.
  void dragSelectsTheEntriesItCrosses() {
    QQuickWindow *view = m_window->view();
    QVERIFY(entry(kPhotos) && entry(kNotes));
    const QPoint from = centreOf(entry(kPhotos));
    const QPoint to = centreOf(entry(kNotes)) + QPoint(120, 0);
    QTest::mousePress(view, Qt::LeftButton, {}, from);
    for (int step = 1; step <= 5; ++step)
      QTest::mouseMove(view, from + (to - from) * step / 5);
    QTest::mouseRelease(view, Qt::LeftButton, {}, to);
    QTRY_VERIFY2_WITH_TIMEOUT(text(QStringLiteral("2 selected")), qPrintable(names()), kSettleMs);
    QCOMPARE(accessibleDescription(entry(kPhotos)), QStringLiteral("Selected"));
    QCOMPARE(accessibleDescription(entry(kNotes)), QStringLiteral("Selected"));
    QCOMPARE(accessibleDescription(entry(kText)), QString());
    // Copy puts the selected files on the clipboard as files.
    QGuiApplication::clipboard()->clear();
    // The action bar fades in with edit mode.
    QTRY_VERIFY2_WITH_TIMEOUT(button(QStringLiteral("Copy")), qPrintable(names()), kSettleMs);
    click(button(QStringLiteral("Copy")));
    QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::clipboard()->mimeData()->hasUrls(), kSettleMs);
    QCOMPARE(QGuiApplication::clipboard()->mimeData()->urls(),
             (QList<QUrl>{QUrl::fromLocalFile(m_window->downloads() + QLatin1Char('/') + kPhotos),
                          QUrl::fromLocalFile(m_window->downloads() + QLatin1Char('/') + kNotes)}));
    click(entry(kText));

    // Only the text selected: copy is off, delete on.
    click(entry(kPhotos));
    click(entry(kNotes));
    QTRY_VERIFY(text(QStringLiteral("1 selected")));
    QQuickItem *copy = button(QStringLiteral("Copy"));
    QQuickItem *remove = button(QStringLiteral("Delete"));
    QVERIFY2(copy && remove, qPrintable(names()));
    QVERIFY(copy->property("disabled").toBool());
    QVERIFY(!remove->property("disabled").toBool());
    click(button(QStringLiteral("Finish")));
    QTRY_VERIFY(!text(QStringLiteral("1 selected")) && !button(QStringLiteral("Finish")));
    QVERIFY(m_window->app->history().selectedCount() == 0);
  }

  // Right click → Delete → the dialog, unticked: the entry goes, its file stays.
  void deletingAnEntryAsksAndKeepsTheFileWhenUnticked() {
    const QString file = m_window->downloads() + QLatin1Char('/') + kNotes;
    QVERIFY(QFile::exists(file));
    chooseFromMenu(kNotes, QStringLiteral("Delete"));
    QTRY_VERIFY2_WITH_TIMEOUT(itemNamed(content(), QAccessible::Dialog, QStringLiteral("Delete record")),
                              qPrintable(names()), kSettleMs);
    QQuickItem *box = itemNamed(content(), QAccessible::CheckBox, QStringLiteral("Delete record and file"));
    QVERIFY2(box, qPrintable(names()));
    // Ticked at first; a click on the row unticks it.
    QVERIFY(QAccessible::queryAccessibleInterface(box)->state().checked);
    click(box);
    QTRY_VERIFY(!QAccessible::queryAccessibleInterface(box)->state().checked);
    click(button(QStringLiteral("Confirm")));
    QTRY_VERIFY_WITH_TIMEOUT(!entry(kNotes), kSettleMs);
    QTRY_VERIFY(!itemNamed(content(), QAccessible::Dialog, QStringLiteral("Delete record")));
    QVERIFY(QFile::exists(file));
    QVERIFY(entry(kPhotos));
  }

  // Select all and delete, the box ticked: records and files go, edit mode ends.
  void deletingEverythingShowsTheEmptyState() {
    const QString photos = m_window->downloads() + QLatin1Char('/') + kPhotos;
    QVERIFY(QFile::exists(photos));
    chooseFromMenu(kPhotos, QStringLiteral("Multiselect"));
    QTRY_VERIFY2_WITH_TIMEOUT(button(QStringLiteral("Select all")), qPrintable(names()), kSettleMs);
    click(button(QStringLiteral("Select all")));
    QTRY_VERIFY2(button(QStringLiteral("Unselect All")), qPrintable(names()));
    // The action bar fades in with edit mode.
    QTRY_VERIFY2_WITH_TIMEOUT(button(QStringLiteral("Delete")), qPrintable(names()), kSettleMs);
    click(button(QStringLiteral("Delete")));
    QTRY_VERIFY2_WITH_TIMEOUT(button(QStringLiteral("Confirm")), qPrintable(names()), kSettleMs);
    click(button(QStringLiteral("Confirm")));
    QTRY_VERIFY2_WITH_TIMEOUT(text(QStringLiteral("No Record Found")), qPrintable(names()), kSettleMs);
    QVERIFY(!m_window->app->history().editMode());
    QVERIFY(!button(QStringLiteral("Finish")));
    QVERIFY(sheet());
    QTRY_VERIFY(!QFile::exists(photos));
    QVERIFY(QFile::exists(m_window->downloads() + QLatin1Char('/') + kNotes));
  }
};

int main(int argc, char **argv) { return ui_lab::runWindowTest<TestUiHistory>(2, argc, argv); }

#include "tst_ui_history.moc"
