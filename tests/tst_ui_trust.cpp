// "Who can send to me" driven as a person would, in a lab of network
// namespaces: host 1 is this process (moved into the namespace before
// anything else runs) with the window; host 2, named "host2", sends with
// `tossly send`, whose server the window asks back who is sending. Runs
// under Xvfb; needs root. Nothing leaves the lab.

// clang-format off
// First: the send state model holds a toast host it only declares.
#include "view/dialog/toast_host.h"
// clang-format on

#include "page/offer_prompt.h"
#include "page/zephyn_app.h"
#include "provider/app_context.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"
#include "support/lab.h"
#include "support/test_files.h"
#include "support/ui/ui_lab.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <memory>

using ui_lab::centreOf;
using ui_lab::itemNamed;

namespace {

constexpr int kTransferMs = 30000;
// Panels, fades and dialogs settle well within this on a loaded machine.
constexpr int kSettleMs = 5000;
// From the send's start to the question: the sender's server is asked back first.
constexpr int kAskMs = 20000;

const QString kHost2 = QStringLiteral("host2");
const QString kMore = QStringLiteral("More");
const QString kWhoCanSend = QStringLiteral("Who can send to me");
const QString kEveryone = QStringLiteral("Everyone");
const QString kAskFirst = QStringLiteral("Ask me first");
const QString kAlways = QStringLiteral("Always accept from this device");
const QString kDecline = QStringLiteral("Decline");
const QString kAccept = QStringLiteral("Accept");
const QString kForgetHost2 = QStringLiteral("Forget host2");
const QString kNoKnownDevices = QStringLiteral("No known devices yet");

struct Window {
  explicit Window(const QString &root) : platform(root) {}
  FakePlatform platform;
  std::unique_ptr<ZephynApp> app;
  QQuickWindow *view() const { return app->window(); }
  QQuickItem *content() const { return app->window()->contentItem(); }
  QString downloads() const { return *platform.downloads; }
};

// The exit code of the host's `tossly` once it ends by itself within
// `timeoutMs`; -1 when it does not, or when it ends by a signal. Then what
// it wrote to stderr is shown, to tell which.
int exitOf(LabHost &host, int timeoutMs) {
  if (!QTest::qWaitFor([&host] { return !host.tosslyRunning(); }, timeoutMs)) {
    qWarning("tossly still runs: %s", host.tosslyErrors().constData());
    return -1;
  }
  const int code = host.interruptTossly();
  if (code < 0)
    qWarning("tossly ended by a signal: %s", host.tosslyErrors().constData());
  return code;
}

} // namespace

class TestUiTrust : public QObject {
  Q_OBJECT
public:
  explicit TestUiTrust(Lab &lab) : m_lab(lab) {}

private:
  Lab &m_lab;
  std::unique_ptr<Window> m_window;
  // How often the window asked: every offer it showed a question about.
  int m_asked = 0;

  LabHost &self() { return m_lab.host(0); }
  LabHost &host2() { return m_lab.host(1); }
  QString outbox() { return host2().temp() + QStringLiteral("/outbox"); }

  QQuickItem *content() const { return m_window->content(); }
  QQuickItem *named(QAccessible::Role role, const QString &name) const { return itemNamed(content(), role, name); }
  QString names() const { return ui_lab::namedItems(content()); }
  QQuickItem *panel() const { return named(QAccessible::Dialog, kWhoCanSend); }
  QQuickItem *inPanel(QAccessible::Role role, const QString &name) const {
    QQuickItem *root = panel();
    return root ? itemNamed(root, role, name) : nullptr;
  }
  bool checked(QQuickItem *item) const {
    QAccessibleInterface *iface = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    return iface && iface->state().checked;
  }
  bool enabled(QQuickItem *item) const { return item && item->isEnabled(); }

  void click(QQuickItem *item) { QTest::mouseClick(m_window->view(), Qt::LeftButton, Qt::NoModifier, centreOf(item)); }
  void key(Qt::Key key) { QTest::keyClick(m_window->view(), key); }

  void startWindow() {
    FakePlatform &platform = m_window->platform;
    m_window->app = std::make_unique<ZephynApp>(
        AppOptions{.platform = &platform, .tray = false, .locale = QLocale(QLocale::English, QLocale::UnitedStates)});
    connect(&m_window->app->offers(), &OfferPrompt::changed, this, [this] {
      if (m_window->app->offers().pending())
        ++m_asked;
    });
    runTask(m_window->app->start(), 30000);
    QVERIFY(m_window->view() && m_window->view()->isVisible());
    QString why;
    QVERIFY2(ui_lab::allThreadsIn(self().ns(), &why), qPrintable(why));
  }

  // host2 starts sending a new file; the file's path.
  QString send(const QString &name) {
    const QString path = outbox() + QLatin1Char('/') + name;
    if (!writeRandomFile(path, 3 * 1024 + name.size()))
      return QString();
    return host2().startTossly({QStringLiteral("send"), QStringLiteral("--to"), self().address(), path}) ? path
                                                                                                         : QString();
  }

  // The question about a single file, by its title.
  QQuickItem *question(const QString &path) const {
    const QFileInfo file(path);
    // The size does not break from its unit.
    const QString title = QStringLiteral("host2 wants to send you %1 (%2\u00A0KB)")
                              .arg(file.fileName())
                              .arg(file.size() / 1024.0, 0, 'f', 1);
    return named(QAccessible::Dialog, title);
  }

  // The file arrived in the window's folder as it left host2.
  bool arrived(const QString &path) const {
    const QString received = m_window->downloads() + QLatin1Char('/') + QFileInfo(path).fileName();
    return QFile::exists(received) && sha256Of(received) == sha256Of(path);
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
    platform.machineIdentifier = QStringLiteral("ui-trust-window");
    startWindow();
    QVERIFY(QDir().mkpath(outbox()));
    host2().setHostName(kHost2);
  }

  // The pages' bindings ran without a single complaint.
  void cleanupTestCase() {
    QFile log(m_window->platform.temporary + QStringLiteral("/log/log.txt"));
    QStringList complaints;
    if (log.open(QIODevice::ReadOnly)) {
      for (const QByteArray &line : log.readAll().split('\n')) {
        if (line.contains(" QML: "))
          complaints.append(QString::fromUtf8(line));
      }
    }
    m_window.reset();
    QVERIFY2(complaints.isEmpty(), qPrintable(complaints.join(QLatin1Char('\n'))));
  }

  // More → "Who can send to me" → "Ask me first"; host2's offers are asked
  // about: declined, accepted, accepted always; then host2 sends without a
  // question, also after the window starts again, until it is forgotten.
  void askFirstThenRememberTheSender() {
    // The panel opens from the menu; the setting is "Everyone" and nobody is known.
    click(named(QAccessible::Button, kMore));
    QTRY_VERIFY2_WITH_TIMEOUT(named(QAccessible::MenuItem, kWhoCanSend), qPrintable(names()), kSettleMs);
    click(named(QAccessible::MenuItem, kWhoCanSend));
    QTRY_VERIFY2_WITH_TIMEOUT(panel() && inPanel(QAccessible::RadioButton, kAskFirst), qPrintable(names()), kSettleMs);
    QVERIFY(checked(inPanel(QAccessible::RadioButton, kEveryone)));
    QVERIFY(!checked(inPanel(QAccessible::RadioButton, kAskFirst)));
    QVERIFY(inPanel(QAccessible::StaticText, kNoKnownDevices));
    // The keyboard: the panel takes it at the first choice as it opens; Tab
    // goes round the four choices and Close without leaving the panel, and
    // Shift+Tab back; Down takes the next choice.
    QTRY_VERIFY(inPanel(QAccessible::RadioButton, kEveryone)->hasActiveFocus());
    for (int i = 0; i < 5; ++i) {
      key(Qt::Key_Tab);
      QVERIFY2(panel()->isAncestorOf(m_window->view()->activeFocusItem()), qPrintable(QString::number(i)));
    }
    QVERIFY(inPanel(QAccessible::RadioButton, kEveryone)->hasActiveFocus());
    key(Qt::Key_Backtab);
    QVERIFY(inPanel(QAccessible::Button, QStringLiteral("Close"))->hasActiveFocus());
    key(Qt::Key_Tab);
    QVERIFY(inPanel(QAccessible::RadioButton, kEveryone)->hasActiveFocus());
    key(Qt::Key_Down);
    QTRY_VERIFY(checked(inPanel(QAccessible::RadioButton, kAskFirst)));
    QVERIFY(inPanel(QAccessible::RadioButton, kAskFirst)->hasActiveFocus());
    QVERIFY(!checked(inPanel(QAccessible::RadioButton, kEveryone)));
    QCOMPARE(m_window->app->context().settings().state().receivePolicy, ReceivePolicy::ask);
    key(Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(!panel(), kSettleMs);

    // 1. Declined: the sender says so and nothing arrives. The question takes
    // the keyboard as it shows, and gives it back to "More" once it has gone.
    QQuickItem *const more = named(QAccessible::Button, kMore);
    for (int i = 0; i < 10 && !more->hasActiveFocus(); ++i)
      key(Qt::Key_Tab);
    QVERIFY(more->hasActiveFocus());
    const QString first = send(QStringLiteral("note-1.txt"));
    QVERIFY(!first.isEmpty());
    QTRY_VERIFY2_WITH_TIMEOUT(question(first), qPrintable(names()), kAskMs);
    QTRY_VERIFY(question(first)->hasActiveFocus());
    QVERIFY2(!named(QAccessible::StaticText, QStringLiteral("This device could not be verified")),
             "host2's own server answers for it");
    QVERIFY(enabled(named(QAccessible::CheckBox, kAlways)));
    QVERIFY(!checked(named(QAccessible::CheckBox, kAlways)));
    click(named(QAccessible::Button, kDecline));
    QCOMPARE(exitOf(host2(), kTransferMs), 1);
    QVERIFY2(host2().tosslyErrors().contains("declined"), host2().tosslyErrors().constData());
    QTRY_VERIFY_WITH_TIMEOUT(!question(first), kSettleMs);
    QTRY_VERIFY(more->hasActiveFocus());
    QVERIFY(!QFile::exists(m_window->downloads() + QStringLiteral("/note-1.txt")));

    // 2. Accepted: the file arrives whole.
    const QString second = send(QStringLiteral("note-2.txt"));
    QTRY_VERIFY2_WITH_TIMEOUT(question(second), qPrintable(names()), kAskMs);
    click(named(QAccessible::Button, kAccept));
    QCOMPARE(exitOf(host2(), kTransferMs), 0);
    QVERIFY(arrived(second));
    QTRY_VERIFY_WITH_TIMEOUT(!question(second), kSettleMs);
    QVERIFY(m_window->app->context().identity().knownDevices().isEmpty());

    // 3. Accepted always, by the keyboard alone: a fresh dialog with the box
    // unticked; Tab reaches it, Space ticks it, Enter accepts.
    const QString third = send(QStringLiteral("note-3.txt"));
    QTRY_VERIFY2_WITH_TIMEOUT(question(third), qPrintable(names()), kAskMs);
    QQuickItem *always = named(QAccessible::CheckBox, kAlways);
    QVERIFY(always && !checked(always));
    key(Qt::Key_Tab);
    QTRY_VERIFY(always->hasActiveFocus());
    key(Qt::Key_Space);
    QVERIFY(checked(always));
    key(Qt::Key_Return);
    QCOMPARE(exitOf(host2(), kTransferMs), 0);
    QVERIFY(arrived(third));
    QTRY_VERIFY_WITH_TIMEOUT(!question(third), kSettleMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_window->app->context().identity().knownDevices().size(), 1, kSettleMs);
    QCOMPARE(m_window->app->context().identity().knownDevices().first().name, kHost2);

    // 4. Known now: no question.
    const int askedBefore = m_asked;
    const QString fourth = send(QStringLiteral("note-4.txt"));
    QCOMPARE(exitOf(host2(), kTransferMs), 0);
    QVERIFY(arrived(fourth));
    QCOMPARE(m_asked, askedBefore);

    // 5. The same after the window program starts again: the setting and
    // the known device were kept.
    m_window->app.reset();
    startWindow();
    QCOMPARE(m_window->app->context().settings().state().receivePolicy, ReceivePolicy::ask);
    const QString fifth = send(QStringLiteral("note-5.txt"));
    QCOMPARE(exitOf(host2(), kTransferMs), 0);
    QVERIFY(arrived(fifth));
    QCOMPARE(m_asked, askedBefore);

    // 6. The panel lists host2 with a button to forget it; once forgotten,
    // host2 is asked about again, and Escape declines. The history sheet
    // the accepted files opened goes first.
    QVERIFY2(named(QAccessible::Button, QStringLiteral("Close records")), qPrintable(names()));
    click(named(QAccessible::Button, QStringLiteral("Close records")));
    QTRY_VERIFY_WITH_TIMEOUT(!named(QAccessible::Button, QStringLiteral("Close records")), kSettleMs);
    click(named(QAccessible::Button, kMore));
    QTRY_VERIFY2_WITH_TIMEOUT(named(QAccessible::MenuItem, kWhoCanSend), qPrintable(names()), kSettleMs);
    click(named(QAccessible::MenuItem, kWhoCanSend));
    QTRY_VERIFY2_WITH_TIMEOUT(inPanel(QAccessible::Button, kForgetHost2), qPrintable(names()), kSettleMs);
    QVERIFY(checked(inPanel(QAccessible::RadioButton, kAskFirst)));
    click(inPanel(QAccessible::Button, kForgetHost2));
    QTRY_VERIFY_WITH_TIMEOUT(inPanel(QAccessible::StaticText, kNoKnownDevices), kSettleMs);
    QVERIFY(!inPanel(QAccessible::Button, kForgetHost2));
    QVERIFY(m_window->app->context().identity().knownDevices().isEmpty());
    click(inPanel(QAccessible::Button, QStringLiteral("Close")));
    QTRY_VERIFY_WITH_TIMEOUT(!panel(), kSettleMs);

    const QString sixth = send(QStringLiteral("note-6.txt"));
    QTRY_VERIFY2_WITH_TIMEOUT(question(sixth), qPrintable(names()), kAskMs);
    click(named(QAccessible::CheckBox, kAlways));
    QVERIFY(checked(named(QAccessible::CheckBox, kAlways)));
    key(Qt::Key_Escape);
    QCOMPARE(exitOf(host2(), kTransferMs), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!question(sixth), kSettleMs);
    QVERIFY(!QFile::exists(m_window->downloads() + QStringLiteral("/note-6.txt")));
    QVERIFY(m_window->app->context().identity().knownDevices().isEmpty());

    // 7. The next question starts unticked. Enter on the focused Decline
    // declines: the keys act on the button that has the keyboard.
    const QString seventh = send(QStringLiteral("note-7.txt"));
    QTRY_VERIFY2_WITH_TIMEOUT(question(seventh), qPrintable(names()), kAskMs);
    QVERIFY(!checked(named(QAccessible::CheckBox, kAlways)));
    key(Qt::Key_Tab);
    key(Qt::Key_Tab);
    QTRY_VERIFY(named(QAccessible::Button, kDecline)->hasActiveFocus());
    // Tab goes round the question's three controls and never leaves it.
    key(Qt::Key_Tab);
    QVERIFY(named(QAccessible::Button, kAccept)->hasActiveFocus());
    key(Qt::Key_Tab);
    QVERIFY(named(QAccessible::CheckBox, kAlways)->hasActiveFocus());
    key(Qt::Key_Backtab);
    QVERIFY(named(QAccessible::Button, kAccept)->hasActiveFocus());
    key(Qt::Key_Backtab);
    QVERIFY(named(QAccessible::Button, kDecline)->hasActiveFocus());
    key(Qt::Key_Return);
    QCOMPARE(exitOf(host2(), kTransferMs), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!question(seventh), kSettleMs);
    QVERIFY(!QFile::exists(m_window->downloads() + QStringLiteral("/note-7.txt")));
  }
};

int main(int argc, char **argv) { return ui_lab::runWindowTest<TestUiTrust>(2, argc, argv); }

#include "tst_ui_trust.moc"
