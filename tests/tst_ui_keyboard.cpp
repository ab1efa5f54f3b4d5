// The window driven by the keyboard alone, in a lab of network namespaces:
// host 1 is this process (moved into the namespace before anything else
// runs), two other hosts run `tossly serve` peers. Where the keyboard is
// comes from the accessibility tree, as a screen reader reads it: the
// window's focused child, its role, name and focused state. Runs under
// Xvfb; needs root. Nothing leaves the lab.

// clang-format off
// First: the send state model holds a toast host it only declares.
#include "view/dialog/toast_host.h"
// clang-format on

#include "page/history_list_model.h"
#include "page/zephyn_app.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"
#include "support/lab.h"
#include "support/ui/ui_lab.h"

#include <QAccessible>
#include <QApplication>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QTest>

#include <algorithm>
#include <memory>

using ui_lab::itemNamed;

namespace {

constexpr int kDiscoveryMs = 15000;
constexpr int kTransferMs = 30000;
// Both tiles, "Records" and "More" are reached within this many presses of
// Tab from the start.
constexpr int kTabsToEverything = 12;
// Enough to go round any screen of this window once.
constexpr int kTabsRound = 40;

const QString kLaptop = QStringLiteral("Lin's laptop");
const QString kOfficePc = QStringLiteral("Office PC");
const QString kRecords = QStringLiteral("Records");
const QString kMore = QStringLiteral("More");
const QString kInput = QStringLiteral("Input content");
const QString kHowSend = QStringLiteral("How to send on desktop");
const QString kWhoCanSend = QStringLiteral("Who can send to me");

// The control with the keyboard, as the accessibility tree tells it.
struct Focused {
  QAccessible::Role role = QAccessible::NoRole;
  QString name;
  bool focused = false;
  bool operator==(const Focused &) const = default;
};

QString describe(const Focused &f) {
  return QStringLiteral("%1 \"%2\"%3")
      .arg(int(f.role))
      .arg(f.name, f.focused ? QString() : QStringLiteral(" (not focused)"));
}

} // namespace

class TestUiKeyboard : public QObject {
  Q_OBJECT
public:
  explicit TestUiKeyboard(Lab &lab) : m_lab(lab) {}

private:
  Lab &m_lab;
  std::unique_ptr<FakePlatform> m_platform;
  std::unique_ptr<ZephynApp> m_app;

  LabHost &self() { return m_lab.host(0); }
  LabHost &laptop() { return m_lab.host(1); }
  LabHost &office() { return m_lab.host(2); }
  QQuickWindow *view() const { return m_app->window(); }
  QQuickItem *content() const { return m_app->window()->contentItem(); }

  Focused focused() const {
    QAccessibleInterface *window = QAccessible::queryAccessibleInterface(view());
    QAccessibleInterface *child = window ? window->focusChild() : nullptr;
    if (!child)
      return {};
    return {child->role(), child->text(QAccessible::Name), bool(child->state().focused)};
  }
  bool focusIs(QAccessible::Role role, const QString &name) const {
    const Focused now = focused();
    return now.role == role && now.name == name && now.focused;
  }

  void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) { QTest::keyClick(view(), key, modifiers); }
  // Tab until the button `name` has the keyboard; false after going round.
  bool tabTo(const QString &name) {
    for (int i = 0; i < kTabsRound; ++i) {
      press(Qt::Key_Tab);
      if (focusIs(QAccessible::Button, name))
        return true;
    }
    return false;
  }

private Q_SLOTS:
  void initTestCase() {
    laptop().setHostName(kLaptop);
    office().setHostName(kOfficePc);
    QVERIFY(laptop().startReceiver(laptop().temp() + QStringLiteral("/recv")));
    QVERIFY(office().startReceiver(office().temp() + QStringLiteral("/recv")));
    m_platform = std::make_unique<FakePlatform>(self().temp() + QStringLiteral("/window"));
    m_platform->hostName = QStringLiteral("This window");
    m_platform->addInterface(QStringLiteral("lo"), {QStringLiteral("127.0.0.1")}, true);
    m_platform->addInterface(QStringLiteral("eth0"), {self().address()});
    m_platform->wifiNetworkName = QStringLiteral("Office");
    m_platform->connectivity = Connectivity::wifi;
    m_platform->machineIdentifier = QStringLiteral("ui-keyboard-window");
    m_app = std::make_unique<ZephynApp>(
        AppOptions{.platform = m_platform.get(), .tray = false, .locale = QLocale(QLocale::English)});
    runTask(m_app->start(), 30000);
    QString why;
    QVERIFY2(ui_lab::allThreadsIn(self().ns(), &why), qPrintable(why));
    QTRY_VERIFY2_WITH_TIMEOUT(itemNamed(content(), QAccessible::Button, kLaptop) &&
                                  itemNamed(content(), QAccessible::Button, kOfficePc),
                              qPrintable(ui_lab::namedItems(content())), kDiscoveryMs);
    QTRY_VERIFY(view()->isActive());
  }

  // The screens' bindings ran without a single complaint.
  void cleanupTestCase() {
    QFile log(m_platform->temporary + QStringLiteral("/log/log.txt"));
    QStringList complaints;
    if (log.open(QIODevice::ReadOnly)) {
      for (const QByteArray &line : log.readAll().split('\n')) {
        if (line.contains(" QML: "))
          complaints.append(QString::fromUtf8(line));
      }
    }
    m_app.reset();
    QVERIFY2(complaints.isEmpty(), qPrintable(complaints.join(QLatin1Char('\n'))));
  }

  // Start, Tab to a tile, send a text from its page, Escape; Records, Down,
  // Escape; More, down to "How to send on desktop", Enter, Escape. Every
  // step reads where the keyboard is from the accessibility tree.
  void everyActionByKeyboardAlone() {
    // Within 12 presses of Tab the keyboard visits both tiles, "Records"
    // and "More", and each says what it is.
    QSet<QString> visited;
    QStringList path;
    for (int i = 0; i < kTabsToEverything; ++i) {
      press(Qt::Key_Tab);
      const Focused now = focused();
      path.append(describe(now));
      QVERIFY2(now.focused && !now.name.isEmpty(), qPrintable(path.join(QStringLiteral(" > "))));
      if (now.role == QAccessible::Button)
        visited.insert(now.name);
    }
    for (const QString &name : {kLaptop, kOfficePc, kRecords, kMore})
      QVERIFY2(visited.contains(name),
               qPrintable(name + QStringLiteral(" not reached: ") + path.join(QStringLiteral(" > "))));

    // Enter on a tile opens its page with the field focused; a typed text
    // and Enter reach that peer; Escape closes the page onto the tile.
    QVERIFY2(tabTo(kLaptop), qPrintable(describe(focused())));
    // A screen reader asking over the accessibility bus hears the same: the
    // tile, and only it, has the focus, and it has a place on the screen.
    QString why;
    const QList<ui_lab::BusNode> tree = ui_lab::busTree(&why);
    QVERIFY2(!tree.isEmpty(), qPrintable(why));
    QStringList focusedOnBus;
    for (const ui_lab::BusNode &node : tree) {
      if (node.focused)
        focusedOnBus.append(node.name);
    }
    QCOMPARE(focusedOnBus, QStringList{kLaptop});
    const auto tile = std::find_if(tree.begin(), tree.end(), [](const auto &node) { return node.name == kLaptop; });
    const QRect onScreen(view()->mapToGlobal(QPoint(0, 0)), view()->size());
    QVERIFY2(!tile->extents.isEmpty() && onScreen.contains(tile->extents),
             qPrintable(QStringLiteral("%1,%2 %3x%4")
                            .arg(tile->extents.x())
                            .arg(tile->extents.y())
                            .arg(tile->extents.width())
                            .arg(tile->extents.height())));
    press(Qt::Key_Return);
    QTRY_VERIFY2(focusIs(QAccessible::EditableText, kInput), qPrintable(describe(focused())));
    for (const QChar c : QStringLiteral("typed with keys"))
      QTest::keyClick(view(), c.toLatin1());
    press(Qt::Key_Return);
    const QDeadlineTimer deadline(kTransferMs);
    std::optional<ordered_json> received;
    while (!received && !deadline.hasExpired()) {
      received = laptop().nextEvent("received", 0);
      if (!received)
        QTest::qWait(25);
    }
    QVERIFY(received);
    QCOMPARE(QString::fromStdString((*received)["file"]["preview"].get<std::string>()),
             QStringLiteral("typed with keys"));
    QVERIFY(!office().nextEvent("received", 0));
    press(Qt::Key_Escape);
    QTRY_VERIFY(!itemNamed(content(), QAccessible::EditableText, kInput));
    QTRY_VERIFY2(focusIs(QAccessible::Button, kLaptop), qPrintable(describe(focused())));

    // "Records" opens the history with the keyboard in it; Escape closes it
    // and "Records" has the keyboard again.
    QVERIFY2(tabTo(kRecords), qPrintable(describe(focused())));
    press(Qt::Key_Return);
    QTRY_VERIFY(m_app->history().isOpen());
    QTRY_VERIFY2(!focusIs(QAccessible::Button, kRecords), qPrintable(describe(focused())));
    press(Qt::Key_Down);
    press(Qt::Key_Escape);
    QTRY_VERIFY(!m_app->history().isOpen());
    QTRY_VERIFY2(focusIs(QAccessible::Button, kRecords), qPrintable(describe(focused())));

    // "More" opens the menu on its first entry; Down goes to "How to send
    // on desktop", Enter opens the dialog with the keyboard in it; Escape
    // closes it and "More" has the keyboard again.
    QVERIFY2(tabTo(kMore), qPrintable(describe(focused())));
    press(Qt::Key_Return);
    QTRY_VERIFY2(focused().focused && focused().name != kMore, qPrintable(describe(focused())));
    for (int i = 0; i < 8 && !focusIs(QAccessible::MenuItem, kHowSend); ++i)
      press(Qt::Key_Down);
    QVERIFY2(focusIs(QAccessible::MenuItem, kHowSend), qPrintable(describe(focused())));
    press(Qt::Key_Return);
    QTRY_VERIFY2(focusIs(QAccessible::Button, QStringLiteral("Close")), qPrintable(describe(focused())));
    QVERIFY(!itemNamed(content(), QAccessible::MenuItem, kHowSend));
    // Tab stays in the dialog: its one control keeps the keyboard.
    press(Qt::Key_Tab);
    QVERIFY2(focusIs(QAccessible::Button, QStringLiteral("Close")), qPrintable(describe(focused())));
    press(Qt::Key_Escape);
    QTRY_VERIFY(!itemNamed(content(), QAccessible::StaticText, QStringLiteral("Drag and Drop")));
    QTRY_VERIFY2(focusIs(QAccessible::Button, kMore), qPrintable(describe(focused())));

    // "Who can send to me" opens with the keyboard on its first choice; Tab
    // goes round its choices and Close and stays inside, each reported with
    // its name; Enter on Close closes it, and "More" has the keyboard again.
    press(Qt::Key_Return);
    QTRY_VERIFY2(focused().focused && focused().name != kMore, qPrintable(describe(focused())));
    for (int i = 0; i < 8 && !focusIs(QAccessible::MenuItem, kWhoCanSend); ++i)
      press(Qt::Key_Down);
    QVERIFY2(focusIs(QAccessible::MenuItem, kWhoCanSend), qPrintable(describe(focused())));
    press(Qt::Key_Return);
    QTRY_VERIFY2(focusIs(QAccessible::RadioButton, QStringLiteral("Everyone")), qPrintable(describe(focused())));
    QQuickItem *const panel = itemNamed(content(), QAccessible::Dialog, kWhoCanSend);
    QVERIFY(panel);
    QStringList round;
    for (int i = 0; i < 5; ++i) {
      press(Qt::Key_Tab);
      round.append(describe(focused()));
      QVERIFY2(focused().focused && panel->isAncestorOf(view()->activeFocusItem()),
               qPrintable(round.join(QStringLiteral(" > "))));
    }
    QVERIFY2(focusIs(QAccessible::RadioButton, QStringLiteral("Everyone")),
             qPrintable(round.join(QStringLiteral(" > "))));
    press(Qt::Key_Backtab);
    QVERIFY2(focusIs(QAccessible::Button, QStringLiteral("Close")), qPrintable(describe(focused())));
    press(Qt::Key_Return);
    QTRY_VERIFY(!itemNamed(content(), QAccessible::Dialog, kWhoCanSend));
    QTRY_VERIFY2(focusIs(QAccessible::Button, kMore), qPrintable(describe(focused())));
  }
};

int main(int argc, char **argv) { return ui_lab::runWindowTest<TestUiKeyboard>(3, argc, argv); }

#include "tst_ui_keyboard.moc"
