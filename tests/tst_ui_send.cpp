// The send page and the paste, driven as a person would, in a lab of
// network namespaces: host 1 is this process (moved into the namespace
// before anything else runs), the other hosts run `tossly serve` peers
// that report what they received. Runs under Xvfb; needs root. Nothing
// leaves the lab.

// clang-format off
// First: the send state model holds a toast host it only declares.
#include "view/dialog/toast_host.h"
// clang-format on

#include "page/paste_state.h"
#include "page/send_page_actions.h"
#include "page/send_state_model.h"
#include "page/sending_ui.h"
#include "page/zephyn_app.h"
#include "provider/paste_file_notifier.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"
#include "support/lab.h"
#include "support/lab_command.h"
#include "support/test_files.h"
#include "support/ui/ui_lab.h"
#include "view/watcher/window_watcher.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QMimeData>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <memory>

using ui_lab::centreOf;
using ui_lab::itemNamed;

namespace {

constexpr int kDiscoveryMs = 15000;
constexpr int kTransferMs = 30000;
// Long enough for a send that was wrongly started to have reached the peer.
constexpr int kNothingSentMs = 1500;

const QString kLaptop = QStringLiteral("Lin's laptop");
const QString kOfficePc = QStringLiteral("Office PC");
const QString kInputName = QStringLiteral("Input content");
const QString kChooseToast = QStringLiteral("Choose a device to send copied file");
constexpr qint64 kHugeBytes = qint64(2) * 1024 * 1024 * 1024;
const QString kSlowRate = QStringLiteral("40mbit");
// About 20 MB/s, and a file that takes it a quarter of a minute.
const QString kSpeedRate = QStringLiteral("160mbit");
constexpr qint64 kSpeedBytes = qint64(300) * 1024 * 1024;
// How soon after the upload's start the tile tells its speed and time left.
constexpr int kSpeedShownMs = 4000;
// What a turn of the event loop may take at worst on a loaded machine; a
// loop that waited on the disk or the network would stall far longer.
constexpr qint64 kLongestStallMs = 1000;

struct Window {
  explicit Window(const QString &root) : platform(root) {}
  FakePlatform platform;
  std::unique_ptr<ZephynApp> app;
  QQuickWindow *view() const { return app->window(); }
  QQuickItem *content() const { return app->window()->contentItem(); }
};

// The next item `peer` reports as received, whatever its session. The
// window lives in this process: its event loop keeps running meanwhile.
std::optional<ordered_json> nextReceived(LabHost &peer, int timeoutMs = kTransferMs) {
  const QDeadlineTimer deadline(timeoutMs);
  while (true) {
    if (std::optional<ordered_json> event = peer.nextEvent("received", 0))
      return event;
    if (deadline.hasExpired())
      return std::nullopt;
    QTest::qWait(25);
  }
}

QString fieldOf(const ordered_json &event, const char *key) {
  const ordered_json &file = event["file"];
  return file.contains(key) && file[key].is_string() ? fromStd(file[key].get<std::string>()) : QString();
}

// This host's own link: the test process sits in its namespace already.
bool throttle(const QString &rate) {
  return lab_command::run({QStringLiteral("tc"), QStringLiteral("qdisc"), QStringLiteral("replace"),
                           QStringLiteral("dev"), QStringLiteral("eth0"), QStringLiteral("root"), QStringLiteral("tbf"),
                           QStringLiteral("rate"), rate, QStringLiteral("burst"), QStringLiteral("64kb"),
                           QStringLiteral("latency"), QStringLiteral("400ms")})
      .ok();
}

bool unthrottle() {
  return lab_command::run({QStringLiteral("tc"), QStringLiteral("qdisc"), QStringLiteral("del"), QStringLiteral("dev"),
                           QStringLiteral("eth0"), QStringLiteral("root")})
      .ok();
}

} // namespace

class TestUiSend : public QObject {
  Q_OBJECT
public:
  explicit TestUiSend(Lab &lab) : m_lab(lab) {}

private:
  Lab &m_lab;
  std::unique_ptr<Window> m_window;

  LabHost &self() { return m_lab.host(0); }
  LabHost &laptop() { return m_lab.host(1); }
  LabHost &office() { return m_lab.host(2); }
  QString laptopDir() { return laptop().temp() + QStringLiteral("/recv"); }
  QString officeDir() { return office().temp() + QStringLiteral("/recv"); }

  QQuickItem *tile(const QString &name) { return itemNamed(m_window->content(), QAccessible::Button, name); }
  QQuickItem *field() { return itemNamed(m_window->content(), QAccessible::EditableText, kInputName); }
  QString fieldText() { return field() ? field()->property("text").toString() : QStringLiteral("<no field>"); }

  QByteArray windowLog() const {
    QFile log(m_window->platform.temporary + QStringLiteral("/log/log.txt"));
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
  }

  void type(const QString &text) {
    for (const QChar c : text)
      QTest::keyClick(m_window->view(), c.toLatin1());
  }
  void click(QPoint at) { QTest::mouseClick(m_window->view(), Qt::LeftButton, Qt::NoModifier, at); }
  void click(QQuickItem *item) { click(centreOf(item)); }
  // Somewhere on the home screen or the send page with nothing on it.
  QPoint emptySpot() const { return QPoint(60, m_window->view()->height() / 2); }
  void paste() {
    // Apart from the previous paste by more than the guard against a held key.
    QTest::qWait(400);
    QTest::keyClick(m_window->view(), Qt::Key_V, Qt::ControlModifier);
  }

  // Opens the send page by a click on `name`'s tile.
  bool openPage(const QString &name) {
    QQuickItem *homeTile = tile(name);
    if (!homeTile)
      return false;
    click(homeTile);
    return QTest::qWaitFor([this] { return field() && field()->hasActiveFocus(); }, 5000);
  }

private Q_SLOTS:
  void initTestCase() {
    laptop().setHostName(kLaptop);
    QVERIFY(laptop().startReceiver(laptopDir()));
    m_window = std::make_unique<Window>(self().temp() + QStringLiteral("/window"));
    FakePlatform &platform = m_window->platform;
    platform.hostName = QStringLiteral("This window");
    platform.addInterface(QStringLiteral("lo"), {QStringLiteral("127.0.0.1")}, true);
    platform.addInterface(QStringLiteral("eth0"), {self().address()});
    platform.wifiNetworkName = QStringLiteral("Office");
    platform.connectivity = Connectivity::wifi;
    platform.machineIdentifier = QStringLiteral("ui-send-window");
    m_window->app = std::make_unique<ZephynApp>(
        AppOptions{.platform = &platform, .tray = false, .locale = QLocale(QLocale::English)});
    runTask(m_window->app->start(), 30000);
    QString why;
    QVERIFY2(ui_lab::allThreadsIn(self().ns(), &why), qPrintable(why));
    QTRY_VERIFY2_WITH_TIMEOUT(tile(kLaptop), qPrintable(ui_lab::namedItems(m_window->content())), kDiscoveryMs);
  }

  // The pages' bindings ran without a single complaint.
  void cleanupTestCase() {
    QStringList complaints;
    for (const QByteArray &line : windowLog().split('\n')) {
      if (line.contains(" QML: "))
        complaints.append(QString::fromUtf8(line));
    }
    m_window.reset();
    QVERIFY2(complaints.isEmpty(), qPrintable(complaints.join(QLatin1Char('\n'))));
  }

  void theSendPageSendsTextsAndPickedFiles() {
    QVERIFY2(openPage(kLaptop), qPrintable(ui_lab::namedItems(m_window->content())));
    QVERIFY(itemNamed(m_window->content(), QAccessible::Button, QStringLiteral("Select files")));
    QVERIFY(!itemNamed(m_window->content(), QAccessible::Button, QStringLiteral("Clear")));
    // The page's tile stands for the device: the home tile is away meanwhile.
    QQuickItem *pageTile = tile(kLaptop);
    QVERIFY(pageTile);

    // Enter on an empty field sends nothing.
    QTest::keyClick(m_window->view(), Qt::Key_Return);

    // A word arrives as a text, and the field empties once it has gone.
    type(QStringLiteral("hello"));
    QCOMPARE(fieldText(), QStringLiteral("hello"));
    QVERIFY(itemNamed(m_window->content(), QAccessible::Button, QStringLiteral("Clear")));
    QTest::keyClick(m_window->view(), Qt::Key_Return);
    std::optional<ordered_json> received = nextReceived(laptop());
    QVERIFY(received);
    QCOMPARE(fieldOf(*received, "fileType"), QStringLiteral("textPreview"));
    QCOMPARE(fieldOf(*received, "preview"), QStringLiteral("hello"));
    QTRY_COMPARE_WITH_TIMEOUT(fieldText(), QString(), 10000);

    // A link arrives as a text too, and stays in the field.
    const QString link = QStringLiteral("https://example.com/notes?id=7");
    type(link);
    QTest::keyClick(m_window->view(), Qt::Key_Return);
    received = nextReceived(laptop());
    QVERIFY(received);
    QCOMPARE(fieldOf(*received, "preview"), link);
    QTRY_COMPARE_WITH_TIMEOUT(m_window->app->sending().status(), QString(), 10000);
    QCOMPARE(fieldText(), link);

    // Clear empties it.
    click(itemNamed(m_window->content(), QAccessible::Button, QStringLiteral("Clear")));
    QCOMPARE(fieldText(), QString());

    // Ctrl+V with a copied text appends it at the end and sends nothing.
    type(QStringLiteral("12"));
    QTest::keyClick(m_window->view(), Qt::Key_Left);
    QGuiApplication::clipboard()->setText(QStringLiteral("abc"));
    paste();
    QCOMPARE(fieldText(), QStringLiteral("12abc"));
    QVERIFY(!nextReceived(laptop(), kNothingSentMs));

    // The system's file dialog, closed without a file: nothing is sent.
    click(itemNamed(m_window->content(), QAccessible::Button, QStringLiteral("Select files")));
    QTRY_VERIFY_WITH_TIMEOUT(!field()->hasActiveFocus(), 5000); // the dialog has the keyboard
    QTest::keyClick(m_window->view(), Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(windowLog().contains(" - not select file"), 5000);
    QVERIFY(!nextReceived(laptop(), kNothingSentMs));

    // Three picked files arrive in the order they were picked, intact; the
    // field keeps its text.
    const QString outbox = self().temp() + QStringLiteral("/picked");
    QVERIFY(QDir().mkpath(outbox));
    const QStringList picked{outbox + QStringLiteral("/c-third.bin"), outbox + QStringLiteral("/a-first.txt"),
                             outbox + QStringLiteral("/b-second.pdf")};
    for (int i = 0; i < picked.size(); ++i)
      QVERIFY(writeRandomFile(picked.at(i), (i + 1) * 300 * 1024));
    m_window->app->sendingUi().sendPage().setPickHook([picked] { return picked; });
    click(itemNamed(m_window->content(), QAccessible::Button, QStringLiteral("Select files")));
    for (const QString &path : picked) {
      received = nextReceived(laptop());
      QVERIFY(received);
      const QString name = QFileInfo(path).fileName();
      QCOMPARE(fieldOf(*received, "fileName"), name);
      QCOMPARE(sha256Of(laptopDir() + QLatin1Char('/') + name), sha256Of(path));
    }
    QCOMPARE(fieldText(), QStringLiteral("12abc"));

    // A click on the bar keeps the page; one beside it closes the page and
    // the home tile is back.
    QQuickItem *bar = field()->parentItem();
    click(bar->mapToScene(QPointF(bar->width() - 80, bar->height() / 2)).toPoint());
    QTest::qWait(500);
    QVERIFY(field());
    click(emptySpot());
    QTRY_VERIFY_WITH_TIMEOUT(!field(), 5000);
    QTRY_VERIFY(tile(kLaptop) && tile(kLaptop) != pageTile);

    // A click on the page's tile closes it too.
    QVERIFY(openPage(kLaptop));
    click(tile(kLaptop));
    QTRY_VERIFY_WITH_TIMEOUT(!field(), 5000);
  }

  void pasteOnTheHomeScreen() {
    const QString outbox = self().temp() + QStringLiteral("/copied");
    QVERIFY(QDir().mkpath(outbox));
    const QString report = outbox + QStringLiteral("/report.pdf");
    QVERIFY(writeRandomFile(report, 200 * 1024));
    auto copyFile = [&report] {
      auto *mime = new QMimeData;
      mime->setUrls({QUrl::fromLocalFile(report)});
      QGuiApplication::clipboard()->setMimeData(mime);
    };

    // One peer in sight: a copied file goes to it at once.
    copyFile();
    paste();
    std::optional<ordered_json> received = nextReceived(laptop());
    QVERIFY(received);
    QCOMPARE(fieldOf(*received, "fileName"), QStringLiteral("report.pdf"));
    QCOMPARE(sha256Of(laptopDir() + QStringLiteral("/report.pdf")), sha256Of(report));
    QTRY_COMPARE_WITH_TIMEOUT(m_window->app->sending().status(), QString(), 10000);

    // A copied text goes as a text.
    QGuiApplication::clipboard()->setText(QStringLiteral("from the clipboard"));
    paste();
    received = nextReceived(laptop());
    QVERIFY(received);
    QCOMPARE(fieldOf(*received, "preview"), QStringLiteral("from the clipboard"));
    QTRY_COMPARE_WITH_TIMEOUT(m_window->app->sending().status(), QString(), 10000);

    // Two peers: the warning asks for a device; a click on empty space ends it.
    office().setHostName(kOfficePc);
    QVERIFY(office().startReceiver(officeDir()));
    QTRY_VERIFY_WITH_TIMEOUT(tile(kOfficePc), kDiscoveryMs);
    copyFile();
    paste();
    QTRY_VERIFY_WITH_TIMEOUT(itemNamed(m_window->content(), QAccessible::AlertMessage, kChooseToast), 5000);
    click(emptySpot());
    QTRY_VERIFY_WITH_TIMEOUT(!itemNamed(m_window->content(), QAccessible::AlertMessage, kChooseToast), 5000);
    QVERIFY(!nextReceived(laptop(), kNothingSentMs));
    QVERIFY(!nextReceived(office(), 10));

    // Again, and the tile clicked next receives it; no page opens.
    paste();
    QTRY_VERIFY_WITH_TIMEOUT(itemNamed(m_window->content(), QAccessible::AlertMessage, kChooseToast), 5000);
    click(tile(kOfficePc));
    received = nextReceived(office());
    QVERIFY(received);
    QCOMPARE(fieldOf(*received, "fileName"), QStringLiteral("report.pdf"));
    QCOMPARE(sha256Of(officeDir() + QStringLiteral("/report.pdf")), sha256Of(report));
    QVERIFY(!field());
    QTRY_VERIFY_WITH_TIMEOUT(!itemNamed(m_window->content(), QAccessible::AlertMessage, kChooseToast), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(m_window->app->sending().status(), QString(), 10000);

    // A copied picture arrives as a PNG file named by the moment.
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(QColor(0x73, 0xd1, 0x00));
    QGuiApplication::clipboard()->setImage(picture);
    paste();
    QTRY_VERIFY_WITH_TIMEOUT(itemNamed(m_window->content(), QAccessible::AlertMessage, kChooseToast), 5000);
    click(tile(kLaptop));
    received = nextReceived(laptop());
    QVERIFY(received);
    const QString pngName = fieldOf(*received, "fileName");
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d{13}\\.png$")).match(pngName).hasMatch(), qPrintable(pngName));
    QImage arrived(laptopDir() + QLatin1Char('/') + pngName, "PNG");
    QCOMPARE(arrived.size(), picture.size());
  }

  void aBigSendNeverBlocksThePage() {
    QVERIFY(openPage(kLaptop));
    const QString huge = self().temp() + QStringLiteral("/huge.bin");
    {
      QFile file(huge);
      QVERIFY(file.open(QIODevice::WriteOnly));
      QVERIFY(file.resize(kHugeBytes)); // sparse: made at once, read as zeros
    }
    // Slow, so the receiver writes little before the cancel.
    QVERIFY(throttle(kSlowRate));
    m_window->app->sendingUi().sendPage().setPickHook([huge] { return QStringList{huge}; });
    click(itemNamed(m_window->content(), QAccessible::Button, QStringLiteral("Select files")));
    QTRY_COMPARE_WITH_TIMEOUT(m_window->app->sending().status(), QStringLiteral("sending"), 15000);

    // The event loop keeps turning while the file goes out, and typing shows.
    qint64 longestGapMs = 0;
    QElapsedTimer sinceTick;
    sinceTick.start();
    QTimer ticker;
    ticker.setInterval(20);
    QObject::connect(&ticker, &QTimer::timeout, [&] { longestGapMs = std::max(longestGapMs, sinceTick.restart()); });
    ticker.start();
    type(QStringLiteral("typing"));
    QTest::qWait(2000);
    ticker.stop();
    QCOMPARE(fieldText(), QStringLiteral("typing"));
    QVERIFY2(longestGapMs < kLongestStallMs, qPrintable(QString::number(longestGapMs)));
    QCOMPARE(m_window->app->sending().status(), QStringLiteral("sending"));

    // Cancel on the page's tile takes the keyboard from the field first: a
    // Ctrl+V after it types nothing.
    click(itemNamed(m_window->content(), QAccessible::Button, QStringLiteral("Cancel")));
    QTRY_COMPARE_WITH_TIMEOUT(m_window->app->sending().status(), QStringLiteral("canceledBySender"), 5000);
    QVERIFY(!field()->hasActiveFocus());
    QGuiApplication::clipboard()->setText(QStringLiteral("zzz"));
    paste();
    QCOMPARE(fieldText(), QStringLiteral("typing"));
    QVERIFY(unthrottle());
    click(emptySpot());
    QTRY_VERIFY_WITH_TIMEOUT(!field(), 5000);
  }

  // A big file dropped on a tile, over a link of about 20 MB/s: within 4 s of
  // the upload's start the tile's status row and description tell the speed
  // and the time left in place of "Sending...".
  void aSlowSendShowsSpeedAndTimeLeft() {
    const QString big = self().temp() + QStringLiteral("/speed.bin");
    {
      QFile file(big);
      QVERIFY(file.open(QIODevice::WriteOnly));
      QVERIFY(file.resize(kSpeedBytes)); // sparse: made at once, read as zeros
    }
    QVERIFY(throttle(kSpeedRate));
    QQuickItem *homeTile = tile(kLaptop);
    QVERIFY(homeTile);
    SendStateModel &sending = m_window->app->sending();
    // What a drop on the tile does.
    sending.sendFiles(homeTile->property("token").toString(), {QUrl::fromLocalFile(big)});
    QTRY_COMPARE_WITH_TIMEOUT(sending.status(), QStringLiteral("sending"), 15000);
    QElapsedTimer sinceStart;
    sinceStart.start();

    const QRegularExpression shown(QStringLiteral("([0-9.]+) MB/s · ([0-9]+) s left"));
    const auto description = [this] {
      QQuickItem *sendingTile = tile(kLaptop);
      return sendingTile ? ui_lab::accessibleDescription(sendingTile) : QStringLiteral("<no tile>");
    };
    QTRY_VERIFY2_WITH_TIMEOUT(shown.match(description()).hasMatch(), qPrintable(description()), kSpeedShownMs);
    QVERIFY2(sinceStart.elapsed() <= kSpeedShownMs, qPrintable(QString::number(sinceStart.elapsed())));
    const QRegularExpressionMatch match = shown.match(description());
    QVERIFY2(description().startsWith(QStringLiteral("Sending... ")), qPrintable(description()));
    // A speed near the link's, in the units sizes are shown in; a quarter
    // of a minute's file leaves seconds, not minutes.
    const double megabytesPerSecond = match.captured(1).toDouble();
    QVERIFY2(megabytesPerSecond > 4 && megabytesPerSecond < 25, qPrintable(description()));
    const int secondsLeft = match.captured(2).toInt();
    QVERIFY2(secondsLeft >= 5 && secondsLeft <= 90, qPrintable(description()));
    // The status row shows the same words.
    QTRY_VERIFY2(description().endsWith(sending.speedText()) &&
                     itemNamed(m_window->content(), QAccessible::StaticText, sending.speedText()),
                 qPrintable(ui_lab::namedItems(m_window->content())));

    sending.cancel();
    QTRY_COMPARE_WITH_TIMEOUT(sending.status(), QStringLiteral("canceledBySender"), 5000);
    QCOMPARE(sending.speedText(), QString());
    QVERIFY(unthrottle());
    QFile::remove(big);
  }

  void theClipboardWatchRunsWhileHidden() {
    QQuickWindow *view = m_window->view();
    // As where the desktop shows a tray (none is drawn here): closing hides the window.
    m_window->app->windowWatcher().setTrayAvailable(true);
    view->close();
    QTRY_VERIFY(!view->isVisible());
    PasteFileNotifier &paste = m_window->app->sendingUi().pasteFiles();
    paste.setClipboardTime(0);
    QGuiApplication::clipboard()->setText(QStringLiteral("copied while hidden"));
    QTRY_VERIFY(paste.clipboardTime().value_or(0) > 0);
    view->show();
    QTRY_VERIFY(view->isVisible());
  }
};

int main(int argc, char **argv) { return ui_lab::runWindowTest<TestUiSend>(3, argc, argv); }

#include "tst_ui_send.moc"
