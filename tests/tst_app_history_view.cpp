// The history screen's QML pieces that stand on their own: which entries a
// drag rectangle selects, where a bubble menu opens and that only one is
// open, the confirmation card's checkbox and answers, the action bar's
// disabled buttons, the receiving indicator's fade and the thumbnails'
// icons. Driven with real pointer events in an offscreen window.
#include "model/file_type.h"
#include "model/receive_state.h"
#include "page/receive_state_model.h"
#include "support/coro_wait.h"
#include "support/ui/ui_lab.h"
#include "view/dialog/dialog_requests.h"

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QTranslator>

#include <functional>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

// Long enough for a 800 ms fade on a loaded machine.
constexpr int kSettleMs = 5000;
constexpr int kEntryHeight = 60;

// One row for the geometry function: an id and the vertical stretch it covers, with top above
// bottom, so top is the smaller number.
struct Entry {
  QString id;
  double top;
  double bottom;
};

// Turns the rows into a list of maps, which JavaScript reads as an array of objects with id, top
// and bottom. The keys have to match the names geometry.js reads.
QVariantList entriesOf(const QList<Entry> &entries) {
  QVariantList list;
  for (const Entry &e : entries)
    list.append(QVariantMap{
        {QStringLiteral("id"), e.id}, {QStringLiteral("top"), e.top}, {QStringLiteral("bottom"), e.bottom}});
  return list;
}

// Builds the state for a status named in a data table. An empty name means no session. Each state
// gets the same id "s", so successive calls differ in status alone.
std::optional<ReceiveState> session(const QString &status) {
  if (status.isEmpty())
    return std::nullopt;
  static const QHash<QString, SessionStatus> names{
      {QStringLiteral("waiting"), SessionStatus::waiting},
      {QStringLiteral("sending"), SessionStatus::sending},
      {QStringLiteral("finished"), SessionStatus::finished},
      {QStringLiteral("finishedWithErrors"), SessionStatus::finishedWithErrors},
      {QStringLiteral("canceledBySender"), SessionStatus::canceledBySender}};
  ReceiveState state;
  state.id = QStringLiteral("s");
  // A name that is not in the table gives the enum's zero value instead of a failure, so a new
  // status has to be added above before a data row uses it.
  state.status = names.value(status);
  return state;
}

// The item's middle in scene coordinates, which are also the window coordinates that QTest's mouse
// functions take. The item must not be null and must already have its final size and place.
QPoint centreOf(QQuickItem *item) { return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint(); }

} // namespace

// The models, engine and window are made once and shared by all tests, while each test owns the
// QML items it shows and destroys them on return. Members are destroyed in reverse order of
// declaration, so the window and engine go before the models; keep the models declared first.
class TestAppHistoryView : public QObject {
  Q_OBJECT

  std::unique_ptr<ReceiveStateModel> m_receiving;
  // The receiving model's clock, in ms.
  qint64 m_now = 0;
  // The same queue serves each dialog test, so a test has to see its requests answered before it
  // ends, or the next one starts with a dialog already up.
  std::unique_ptr<DialogRequests> m_dialogs;
  std::unique_ptr<QQmlEngine> m_engine;
  std::unique_ptr<QQuickWindow> m_window;
  QTranslator m_translator;

  // Compiles a QML snippet and returns the object, owned by the caller. Extra imports are put
  // before the body because QML accepts imports only at the top of a document. On a compile or
  // creation error it prints the component's message and returns null, so callers check the
  // result.
  std::unique_ptr<QObject> make(const QByteArray &body, const QByteArray &imports = {}) {
    QQmlComponent component(m_engine.get());
    component.setData("import QtQuick\nimport Tossly\n" + imports + body, QUrl(QStringLiteral("qrc:/test/Item.qml")));
    std::unique_ptr<QObject> object(component.create());
    if (!object)
      qWarning().noquote() << component.errorString();
    return object;
  }

  // An item shown in the test window.
  std::unique_ptr<QQuickItem> show(const QByteArray &body) {
    auto object = make(body);
    auto *item = qobject_cast<QQuickItem *>(object.get());
    if (!item)
      return nullptr;
    // Ownership moves from the QObject pointer to the item pointer returned below. This comes
    // after the null check, so an object that is not an item is still deleted by its first owner.
    object.release();
    // The visual parent puts the item in the window but does not own it. When the test's pointer
    // goes out of scope the item is deleted and leaves the window, so the next test's clicks
    // cannot land on it.
    item->setParentItem(m_window->contentItem());
    return std::unique_ptr<QQuickItem>(item);
  }

  // Calls a function of geometry.js by name. C++ cannot reach a JavaScript import directly, so a
  // small helper object imports the file and forwards the call; apply() spreads the list into
  // separate arguments. If the helper cannot be made the result is an invalid QVariant, which
  // reads as 0 or an empty list, with a warning from make().
  QVariant geometry(const char *function, const QVariantList &args) {
    auto helper = make("QtObject {\n"
                       "  function call(name, args) { return Geometry[name].apply(null, args); }\n"
                       "}\n",
                       "import \"qrc:/qt/qml/Tossly/view/history/geometry.js\" as Geometry\n");
    if (!helper)
      return {};
    QVariant result;
    // Untyped QML function parameters and results are seen from C++ as QVariant, so each argument
    // is wrapped as one; other types would not match the method's signature.
    QMetaObject::invokeMethod(helper.get(), "call", Q_RETURN_ARG(QVariant, result),
                              Q_ARG(QVariant, QString::fromLatin1(function)), Q_ARG(QVariant, args));
    return result;
  }

  // Finds the first visible menu among the host's direct children, known by its "items" property,
  // or null if there is none. While an old menu is still leaving this may return that one, so
  // tests wait for openMenus() to be 1 before they ask after a second show.
  QQuickItem *openMenu(QQuickItem *host) {
    const QList<QQuickItem *> children = host->childItems();
    for (QQuickItem *child : children) {
      if (child->property("items").isValid() && child->isVisible())
        return child;
    }
    return nullptr;
  }

  // Counts menus whether visible or not, unlike openMenu(). A menu that is fading still counts, so
  // 0 means the item is really gone and not merely transparent.
  int openMenus(QQuickItem *host) {
    int count = 0;
    for (QQuickItem *child : host->childItems())
      count += child->property("items").isValid() ? 1 : 0;
    return count;
  }

private Q_SLOTS:
  // QtTest runs this once before the tests. The model instances are set before the engine exists,
  // so they are in place for any QML made later.
  void initTestCase() {
    // The tests look up buttons and texts by their English wording, such as "Confirm" and
    // "Receiving", whatever the language of the machine.
    if (m_translator.load(QStringLiteral(":/i18n/tossly_en.qm")))
      QCoreApplication::installTranslator(&m_translator);
    m_receiving = std::make_unique<ReceiveStateModel>(nullptr);
    // The clock reads m_now at each call, so a test moves time by assigning to it and no real
    // waiting enters the speed figures.
    m_receiving->speed().setClock([this] { return m_now; });
    m_receiving->speed().setInterval(std::chrono::hours(1)); // samples come from the tests alone
    ReceiveStateModel::setInstance(m_receiving.get());
    m_dialogs = std::make_unique<DialogRequests>(nullptr);
    DialogRequests::setInstance(m_dialogs.get());
    m_engine = std::make_unique<QQmlEngine>();
    // The Tossly module's files lie below this resource path, and the "import Tossly" that make()
    // puts in front of each snippet is resolved through it.
    m_engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    m_window = std::make_unique<QQuickWindow>();
    // Hosts and layers in the snippets are 600 by 500 as well, and fixed click points such as (10,
    // 490) count on the window being this large.
    m_window->resize(600, 500);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
  }

  // QtTest calls this before each test and each data row. It drops the session the last row left,
  // which the "no session" row of the indicator test depends on.
  void init() { m_receiving->setSession(std::nullopt); }

  // Vertical overlap with the rectangle, on screen, counts; nothing else does.
  void dragHitsOverlapVertically_data() {
    QTest::addColumn<double>("startY");
    QTest::addColumn<double>("currentY");
    QTest::addColumn<QStringList>("expected");
    // a: 0-60, b: 60-120, c: 120-180, d: 400-460 (below the view at 300).
    QTest::newRow("middle of one to middle of the next") << 30.0 << 90.0 << QStringList{"a", "b"};
    // The rectangle is the same whichever end is the start: from 150 up to 90 it covers 90 to 150,
    // which cuts b (60-120) and c (120-180).
    QTest::newRow("upwards") << 150.0 << 90.0 << QStringList{"b", "c"};
    QTest::newRow("inside one") << 10.0 << 50.0 << QStringList{"a"};
    // The 0.4 lies inside b, yet nothing is selected: so small a height counts as no drag, while
    // the full pixel of the next row does select.
    QTest::newRow("ends where it began") << 70.0 << 70.4 << QStringList{};
    // From 60 to 61 the rectangle meets a only at a's bottom edge, 60, and lies inside b.
    QTest::newRow("touching an edge is no overlap") << 60.0 << 61.0 << QStringList{"b"};
    // The drag reaches past d (400-460), but the rectangle is cut at the view's end, 300, so only
    // c remains.
    QTest::newRow("past the view's bottom: only entries on screen") << 150.0 << 1000.0 << QStringList{"c"};
  }
  void dragHitsOverlapVertically() {
    QFETCH(double, startY);
    QFETCH(double, currentY);
    QFETCH(QStringList, expected);
    const QList<Entry> entries{{"a", 0, 60}, {"b", 60, 120}, {"c", 120, 180}, {"d", 400, 460}};
    const QVariant ids = geometry("dragHits", {startY, currentY, 0.0, 300.0, entriesOf(entries)});
    QCOMPARE(ids.toStringList(), expected);
  }

  void bubbleMenuOpensAtThePointerOrAboveIt_data() {
    QTest::addColumn<double>("pointerY");
    QTest::addColumn<int>("items");
    QTest::addColumn<double>("top");
    // 4 items: 152 high; with 16 more it must stay within 500.
    QTest::newRow("room below") << 100.0 << 4 << 100.0;
    // The limit is inclusive: 332 + 152 + 16 is exactly 500, so the menu still opens downwards.
    QTest::newRow("just fits") << 332.0 << 4 << 332.0;
    // 333 + 152 + 16 is 501, so the menu opens upwards with its bottom at the pointer: 333 - 152 =
    // 181.
    QTest::newRow("one pixel too low") << 333.0 << 4 << 181.0;
    // Three items are 3 * 36 + 8 = 116 high. 450 + 116 + 16 is past 500, so the top is 450 - 116 =
    // 334.
    QTest::newRow("three items near the bottom") << 450.0 << 3 << 334.0;
  }
  void bubbleMenuOpensAtThePointerOrAboveIt() {
    QFETCH(double, pointerY);
    QFETCH(int, items);
    QFETCH(double, top);
    // The bare calculation is checked first and then the real menu against the same number, so a
    // failure tells whether the formula or the host's use of it is off.
    QCOMPARE(geometry("bubbleTop", {pointerY, items, 500.0}).toDouble(), top);

    // The host places the real menu there, top-left at the pointer.
    auto host = show("BubbleMenuHost { width: 600; height: 500 }");
    QVERIFY(host);
    QVariantList list;
    for (int i = 0; i < items; ++i)
      list.append(QVariantMap{{QStringLiteral("text"), QStringLiteral("item %1").arg(i)}});
    QMetaObject::invokeMethod(host.get(), "show", Q_ARG(QVariant, list), Q_ARG(QVariant, 40.0),
                              Q_ARG(QVariant, pointerY));
    QQuickItem *menu = openMenu(host.get());
    QVERIFY(menu);
    QCOMPARE(menu->x(), 40.0);
    QCOMPARE(menu->y(), top);
    // 36 for each item and 8 around them, so four items give 152. The table's expected tops are
    // worked out from this height and change with it.
    QCOMPARE(menu->height(), 36.0 * items + 8);
    QVERIFY(menu->width() >= 120);
    // A long text widens the menu to fit it.
    const QVariantList longItem{QVariantMap{{QStringLiteral("text"), QStringLiteral("A rather long menu entry text")}}};
    QMetaObject::invokeMethod(host.get(), "show", Q_ARG(QVariant, longItem), Q_ARG(QVariant, 40.0),
                              Q_ARG(QVariant, pointerY));
    // The second show replaces the first menu, which may take a moment to go. Waiting for a single
    // one makes sure the lookup below returns the new menu.
    QTRY_COMPARE(openMenus(host.get()), 1);
    menu = openMenu(host.get());
    QVERIFY(menu);
    QQuickItem *label = nullptr;
    // Searches the item tree depth first. It is a std::function because the lambda has to call
    // itself. The class check keeps out other items that merely carry the same text in a property
    // of that name.
    std::function<void(QQuickItem *)> find = [&](QQuickItem *item) {
      if (item->property("text").toString() == QStringLiteral("A rather long menu entry text") &&
          item->inherits("QQuickText"))
        label = item;
      for (QQuickItem *child : item->childItems())
        find(child);
    };
    find(menu);
    QVERIFY(label);
    // The label's right edge, in the menu's own coordinates, must leave at least 8 pixels to the
    // menu's right edge.
    QVERIFY(label->mapToItem(menu, QPointF(label->width(), 0)).x() <= menu->width() - 8);
  }

  // One menu at a time; an item runs its action at once and the menu fades
  // away; a right click outside closes it.
  void bubbleMenuRunsItsItemAndClosesOutside() {
    // Here the menu is opened through BubbleMenuManager from QML, not by calling the host, and the
    // Copy action raises a counter on the host that C++ can read.
    auto host = show("BubbleMenuHost {\n"
                     "  width: 600; height: 500\n"
                     "  property int copies: 0\n"
                     "  function openAt(x, y) { BubbleMenuManager.show([{ text: 'Copy', action: () => copies++ },"
                     " { text: 'Delete', action: () => {} }], x, y); }\n"
                     "}");
    QVERIFY(host);
    QMetaObject::invokeMethod(host.get(), "openAt", Q_ARG(QVariant, 50), Q_ARG(QVariant, 50));
    // Opened while the first menu is still up. Once only one is left, its x of 300 shows that the
    // later one won.
    QMetaObject::invokeMethod(host.get(), "openAt", Q_ARG(QVariant, 300), Q_ARG(QVariant, 80));
    QTRY_COMPARE(openMenus(host.get()), 1);
    QQuickItem *menu = openMenu(host.get());
    QCOMPARE(menu->x(), 300.0);

    // The first row, "Copy": its action runs before the fade is over.
    const QPoint onCopy = menu->mapToScene(QPointF(40, 4 + 18)).toPoint();
    // The row's middle is 4 for the space above the first row plus 18, half of a row's 36.
    QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, onCopy);
    // Compared without waiting, since the action has to run within the click itself and not after
    // the fade.
    QCOMPARE(host->property("copies").toInt(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(openMenus(host.get()), 0, kSettleMs);

    QMetaObject::invokeMethod(host.get(), "openAt", Q_ARG(QVariant, 300), Q_ARG(QVariant, 80));
    QTRY_COMPARE(openMenus(host.get()), 1);
    // The menu's top left is at (300, 80), so a point at x 20 is well outside it.
    QTest::mouseClick(m_window.get(), Qt::RightButton, {}, QPoint(20, 450));
    QTRY_COMPARE(openMenus(host.get()), 0);
    // Still 1 from the earlier click: closing from outside runs no action.
    QCOMPARE(host->property("copies").toInt(), 1);
  }

  // Entries 60 high from y 0 in a 300-high area; the pointer path as the table gives it.
  void dragSelectionAreaReportsTheEntriesItCrossed_data() {
    QTest::addColumn<QList<QPoint>>("path"); // press, moves..., release at the last
    QTest::addColumn<int>("wheelAfterMove"); // -1: no wheel turn
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("middle of one to middle of the next")
        << QList<QPoint>{{100, 30}, {100, 60}, {100, 90}} << -1 << QStringList{"e0", "e1"};
    // Only the heights matter: 30 to 150 cuts e0, e1 and e2, although x swings across the whole
    // width.
    QTest::newRow("any horizontal path") << QList<QPoint>{{500, 30}, {20, 100}, {580, 150}} << -1
                                         << QStringList{"e0", "e1", "e2"};
    // The result depends on where the pointer ends, not on where it has been. The detour to 150 is
    // undone by coming back to 30.
    QTest::newRow("ends at its starting height")
        << QList<QPoint>{{100, 30}, {100, 150}, {400, 30}} << -1 << QStringList{};
    // The wheel turns after the first move, at 90, so the rectangle stays at 30 to 90. Had the
    // later moves counted, 270 would have reached e4.
    QTest::newRow("a wheel turn freezes the rectangle")
        << QList<QPoint>{{100, 30}, {100, 90}, {100, 200}, {100, 270}} << 0 << QStringList{"e0", "e1"};
    QTest::newRow("a click selects nothing") << QList<QPoint>{{100, 30}} << -1 << QStringList{};
  }
  void dragSelectionAreaReportsTheEntriesItCrossed() {
    QFETCH(QList<QPoint>, path);
    QFETCH(int, wheelAfterMove);
    QFETCH(QStringList, expected);
    // Each rectangle registers itself when made and unregisters when destroyed, which is how the
    // area learns of its entries. The TapHandler gives the entries pointer handling of their own,
    // so the area has to get its drag in spite of it.
    auto area = show("DragSelectArea {\n"
                     "  id: area; width: 600; height: 300\n"
                     "  Column {\n"
                     "    Repeater {\n"
                     "      model: 8\n"
                     "      Rectangle {\n"
                     "        required property int index\n"
                     "        property string fileId: 'e' + index\n"
                     "        width: 600; height: 60; color: 'grey'\n"
                     "        Component.onCompleted: area.register(this)\n"
                     "        Component.onDestruction: area.unregister(this)\n"
                     "        TapHandler {}\n"
                     "      }\n"
                     "    }\n"
                     "  }\n"
                     "}");
    QVERIFY(area);
    // The spy must exist before the press, since it records only signals sent after it was made.
    // The signature has to be spelled with QVariant, the type a QML var parameter has in C++.
    QSignalSpy ended(area.get(), SIGNAL(selectionEnded(QVariant)));
    QTest::mousePress(m_window.get(), Qt::LeftButton, {}, path.first());
    QVERIFY(area->property("dragging").toBool());
    // Point 0 was the press, so i - 1 is the number of the move. A wheelAfterMove of 0 means after
    // the first move, and -1 never matches.
    for (int i = 1; i < path.size(); ++i) {
      QTest::mouseMove(m_window.get(), path.at(i));
      if (i - 1 == wheelAfterMove) {
        // One notch downwards, with the left button marked as held as it would be in mid-drag.
        // sendEvent() delivers it before returning, so the next move already finds the rectangle
        // frozen.
        QWheelEvent wheel(QPointF(path.at(i)), QPointF(m_window->mapToGlobal(path.at(i))), QPoint(), QPoint(0, -120),
                          Qt::LeftButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QGuiApplication::sendEvent(m_window.get(), &wheel);
      }
    }
    QTest::mouseRelease(m_window.get(), Qt::LeftButton, {}, path.last());
    // The signal comes exactly once for each press and release, even for a plain click, which
    // reports an empty list.
    QCOMPARE(ended.size(), 1);
    QCOMPARE(ended.first().first().toStringList(), expected);
    QVERIFY(!area->property("dragging").toBool());
  }

  void confirmationCardAnswersWithItsCheckbox_data() {
    QTest::addColumn<QString>("checkbox");
    QTest::addColumn<bool>("toggleRow");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("result");
    QTest::addColumn<bool>("checked");
    // Without a checkbox the answer still carries true, so code that asks needs no special case
    // for a card that has none.
    QTest::newRow("no checkbox: confirm is checked") << "" << false << "Confirm"
                                                     << "confirm" << true;
    QTest::newRow("ticked at first") << "Delete record and file" << false << "Confirm"
                                     << "confirm" << true;
    QTest::newRow("the row unticks") << "Delete record and file" << true << "Confirm"
                                     << "confirm" << false;
    QTest::newRow("cancel") << "Delete record and file" << false << "Cancel"
                            << "cancel" << true;
  }
  void confirmationCardAnswersWithItsCheckbox() {
    QFETCH(QString, checkbox);
    QFETCH(bool, toggleRow);
    QFETCH(QString, button);
    QFETCH(QString, result);
    QFETCH(bool, checked);
    // The text is pasted into a QML string in single quotes, so a data row must not contain a
    // single quote.
    auto card = show("CustomAlertDialog { x: 100; y: 50; title: 'Delete record'; checkboxContent: '" +
                     checkbox.toUtf8() + "' }");
    QVERIFY(card);
    QCOMPARE(card->width(), 295.0);
    QSignalSpy answered(card.get(), SIGNAL(answered(QString, bool)));
    // The row and the button by what a screen reader hears.
    QQuickItem *row = checkbox.isEmpty() ? nullptr : ui_lab::itemNamed(card.get(), QAccessible::CheckBox, checkbox);
    QQuickItem *target = ui_lab::itemNamed(card.get(), QAccessible::Button, button);
    // The row must be there exactly when a text was given. It is checked before the toggle below,
    // which uses the pointer.
    QCOMPARE(row != nullptr, !checkbox.isEmpty());
    QVERIFY(target);
    if (toggleRow) {
      // Anywhere on the row: here its right end, past the box.
      QTest::mouseClick(m_window.get(), Qt::LeftButton, {},
                        row->mapToScene(QPointF(row->width() - 3, row->height() / 2)).toPoint());
      QCOMPARE(card->property("checked").toBool(), false);
    }
    QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, centreOf(target));
    QCOMPARE(answered.size(), 1);
    QCOMPARE(answered.first().at(0).toString(), result);
    QCOMPARE(answered.first().at(1).toBool(), checked);
  }

  // The layer shows what C++ asks, one dialog at a time, and answers by id:
  // a button, or a click on the barrier for "outside".
  void dialogLayerAnswersEachRequestInTurn_data() {
    QTest::addColumn<QString>("click"); // "Confirm", "Cancel", "barrier" or "escape"
    QTest::addColumn<bool>("untick");
    // Three outcomes in one number; the test turns them into an optional, where -1 becomes
    // nullopt.
    QTest::addColumn<int>("confirmed"); // 1 confirm, 0 cancel, -1 outside
    QTest::addColumn<bool>("checked");
    QTest::newRow("confirm") << "Confirm" << false << 1 << true;
    QTest::newRow("confirm unticked") << "Confirm" << true << 1 << false;
    QTest::newRow("cancel") << "Cancel" << false << 0 << true;
    QTest::newRow("outside") << "barrier" << false << -1 << true;
    QTest::newRow("escape") << "escape" << false << -1 << true;
  }
  void dialogLayerAnswersEachRequestInTurn() {
    QFETCH(QString, click);
    QFETCH(bool, untick);
    QFETCH(int, confirmed);
    QFETCH(bool, checked);
    auto layer = show("Item {\n"
                      "  width: 600; height: 500\n"
                      "  Rectangle { id: page; anchors.fill: parent; color: 'navy' }\n"
                      "  DialogLayer { objectName: 'layer'; anchors.fill: parent; behind: page }\n"
                      "}");
    QVERIFY(layer);
    QQuickItem *dialogs = layer->findChild<QQuickItem *>(QStringLiteral("layer"));
    QVERIFY(dialogs);
    // With no request waiting the layer is hidden altogether.
    QVERIFY(!dialogs->isVisible());

    // Both requests are made before either is answered, which is what puts the second one in the
    // queue. The first gives no button labels and so shows "Confirm" and "Cancel"; the second
    // names its button "Continue".
    auto first = m_dialogs->showAlertDialog(
        AlertOptions{QStringLiteral("Delete record"), {}, {}, QStringLiteral("Delete record and file"), true});
    auto second = m_dialogs->showAlertDialog(
        AlertOptions{QStringLiteral("Text will not be copied"), QStringLiteral("Continue"), {}, {}, false});
    // t reaches 1 when the opening has run. Item positions are read only after that, so that the
    // clicks aim at a card that has settled.
    QTRY_COMPARE(dialogs->property("t").toDouble(), 1.0);
    QVERIFY(ui_lab::itemNamed(dialogs, QAccessible::Dialog, QStringLiteral("Delete record")));
    QVERIFY(!ui_lab::itemNamed(dialogs, QAccessible::Dialog, QStringLiteral("Text will not be copied")));
    if (untick)
      QTest::mouseClick(
          m_window.get(), Qt::LeftButton, {},
          centreOf(ui_lab::itemNamed(dialogs, QAccessible::CheckBox, QStringLiteral("Delete record and file"))));
    // The point (20, 20) is by the layer's corner, clear of the card, so the click lands on the
    // barrier.
    if (click == QStringLiteral("barrier"))
      QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, QPoint(20, 20));
    else if (click == QStringLiteral("escape"))
      QTest::keyClick(m_window.get(), Qt::Key_Escape);
    else
      QTest::mouseClick(m_window.get(), Qt::LeftButton, {},
                        centreOf(ui_lab::itemNamed(dialogs, QAccessible::Button, click)));
    const AlertAnswer answer = runTask(std::move(first), kSettleMs);
    // 1 becomes true, 0 becomes false and -1 becomes nullopt, so an outside click stays distinct
    // from Cancel.
    QCOMPARE(answer.confirmed, confirmed < 0 ? std::nullopt : std::optional<bool>(confirmed == 1));
    // The checkbox state is compared only when a button was pressed; for the outside rows the
    // table's last column has no effect.
    if (confirmed >= 0)
      QCOMPARE(answer.checked, checked);

    // Then the next one, with its own labels.
    QTRY_VERIFY_WITH_TIMEOUT(ui_lab::itemNamed(dialogs, QAccessible::Dialog, QStringLiteral("Text will not be copied")),
                             kSettleMs);
    QTRY_COMPARE(dialogs->property("t").toDouble(), 1.0);
    QVERIFY(!ui_lab::itemNamed(dialogs, QAccessible::CheckBox, QStringLiteral("Delete record and file")));
    QTest::mouseClick(m_window.get(), Qt::LeftButton, {},
                      centreOf(ui_lab::itemNamed(dialogs, QAccessible::Button, QStringLiteral("Continue"))));
    const AlertAnswer next = runTask(std::move(second), kSettleMs);
    QCOMPARE(next.confirmed, std::optional<bool>(true));
    // The second dialog has no checkbox, and as with the card alone the answer then says checked.
    QVERIFY(next.checked);
    QTRY_VERIFY_WITH_TIMEOUT(!dialogs->isVisible(), kSettleMs);
    // The queue is shared with the rows and tests that follow, so it has to be empty here.
    QVERIFY(m_dialogs->pending().isEmpty());
  }

  // The how-to-send card shows on request and goes with a click outside.
  void dialogLayerShowsTheHowToSendCard() {
    // This layer gets no "behind" item, unlike the one in the test above, so it also has to work
    // without one.
    auto layer = show("Item {\n"
                      "  width: 600; height: 500\n"
                      "  DialogLayer { objectName: 'layer'; anchors.fill: parent }\n"
                      "}");
    QVERIFY(layer);
    QQuickItem *dialogs = layer->findChild<QQuickItem *>(QStringLiteral("layer"));
    QVERIFY(dialogs);
    m_dialogs->showHowSend();
    QTRY_COMPARE(dialogs->property("t").toDouble(), 1.0);
    QVERIFY(dialogs->property("showing").toBool());
    // The lower left corner of the layer, away from the card.
    QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, QPoint(10, 490));
    QTRY_VERIFY_WITH_TIMEOUT(!dialogs->isVisible(), kSettleMs);
    QVERIFY(!dialogs->property("showing").toBool());
  }

  // The wheel scrolls the list, except during a drag.
  void wheelScrollsTheListOutsideADrag() {
    // The list is not interactive and so ignores the wheel itself. Any scrolling seen here comes
    // from the area, through its flickable property.
    auto area = show("DragSelectArea {\n"
                     "  id: area; width: 600; height: 300; flickable: list\n"
                     "  ListView {\n"
                     "    id: list; anchors.fill: parent; interactive: false; model: 100\n"
                     "    delegate: Rectangle { width: 600; height: 60; color: 'grey' }\n"
                     "  }\n"
                     "}");
    QVERIFY(area);
    auto *list = area->findChild<QQuickItem *>();
    QVERIFY(list);
    // One notch downwards at (100, 100). The buttons are read at the time of the call, so the turn
    // made after the press below reports the left button as held.
    auto turn = [&] {
      QWheelEvent wheel(QPointF(100, 100), QPointF(m_window->mapToGlobal(QPoint(100, 100))), QPoint(), QPoint(0, -120),
                        QGuiApplication::mouseButtons(), Qt::NoModifier, Qt::NoScrollPhase, false);
      QGuiApplication::sendEvent(m_window.get(), &wheel);
    };
    QQuickItem *flickable = qvariant_cast<QQuickItem *>(area->property("flickable"));
    QVERIFY(flickable);
    turn();
    // Read straight after the event without waiting. It then serves as the mark that the position
    // must not leave during the drag.
    const double scrolled = flickable->property("contentY").toDouble();
    QVERIFY2(scrolled > 0, qPrintable(QString::number(scrolled)));
    QTest::mousePress(m_window.get(), Qt::LeftButton, {}, QPoint(100, 100));
    turn();
    QCOMPARE(flickable->property("contentY").toDouble(), scrolled);
    // Ends the drag, so that no button stays pressed for the tests after this one.
    QTest::mouseRelease(m_window.get(), Qt::LeftButton, {}, QPoint(100, 100));
  }

  // A disabled button of the action bar ignores clicks; close always works.
  void actionBarIgnoresDisabledButtons() {
    auto bar = show("RecordSelectMenu { x: 100; y: 100; editMode: true; canCopy: false; canDelete: true }");
    QVERIFY(bar);
    // The bar fades in, and the clicks wait until it is fully shown.
    QTRY_COMPARE(bar->opacity(), 1.0);
    QSignalSpy copies(bar.get(), SIGNAL(copyClicked()));
    QSignalSpy deletes(bar.get(), SIGNAL(deleteClicked()));
    QSignalSpy closes(bar.get(), SIGNAL(closeClicked()));
    // Copy, delete and close share the width equally from left to right, so their middles lie at
    // 0.5, 1.5 and 2.5 thirds.
    const double third = bar->width() / 3;
    QTest::mouseClick(m_window.get(), Qt::LeftButton, {},
                      bar->mapToScene(QPointF(third * 0.5, bar->height() / 2)).toPoint());
    QTest::mouseClick(m_window.get(), Qt::LeftButton, {},
                      bar->mapToScene(QPointF(third * 1.5, bar->height() / 2)).toPoint());
    QTest::mouseClick(m_window.get(), Qt::LeftButton, {},
                      bar->mapToScene(QPointF(third * 2.5, bar->height() / 2)).toPoint());
    QCOMPARE(copies.size(), 0);
    QCOMPARE(deletes.size(), 1);
    QCOMPARE(closes.size(), 1);
    // Out of edit mode it fades out and takes no clicks.
    bar->setProperty("editMode", false);
    // It has to become invisible and not only transparent, since an item with opacity 0 can still
    // take clicks.
    QTRY_VERIFY_WITH_TIMEOUT(!bar->isVisible(), kSettleMs);
  }

  // What the indicator shows after a run of session statuses.
  void receivingIndicatorFollowsTheSession_data() {
    QTest::addColumn<QStringList>("before"); // statuses before the indicator is made
    QTest::addColumn<QStringList>("after");  // statuses after
    QTest::addColumn<bool>("shown");         // once every fade has run
    QTest::newRow("no session") << QStringList{} << QStringList{} << false;
    QTest::newRow("waiting") << QStringList{"waiting"} << QStringList{} << false;
    QTest::newRow("sending") << QStringList{} << QStringList{"waiting", "sending"} << true;
    QTest::newRow("finishes and fades") << QStringList{"sending"} << QStringList{"finished"} << false;
    // An indicator made after the session finished must not play the check mark for it; only a
    // change it has watched counts.
    QTest::newRow("built while finished") << QStringList{"sending", "finished"} << QStringList{} << false;
    QTest::newRow("a second session shows again")
        << QStringList{"sending", "finished"} << QStringList{"waiting", "sending"} << true;
    QTest::newRow("errors: gone at once") << QStringList{"sending"} << QStringList{"finishedWithErrors"} << false;
  }
  void receivingIndicatorFollowsTheSession() {
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    QFETCH(bool, shown);
    // These statuses are over before the indicator exists, so it can see only the last of them.
    // The ones set after it is made reach it as changes.
    for (const QString &status : before)
      m_receiving->setSession(session(status));
    auto indicator = show("ReceivingIndicator {}");
    QVERIFY(indicator);
    for (const QString &status : after)
      m_receiving->setSession(session(status));
    if (shown) {
      // Showing has no fade: directly after the status change the indicator must be visible and
      // opaque, so nothing is waited for.
      QVERIFY(indicator->isVisible());
      QCOMPARE(indicator->opacity(), 1.0);
    } else {
      // Either end state will do: hidden, or still there but fully transparent.
      QTRY_VERIFY_WITH_TIMEOUT(!indicator->isVisible() || indicator->opacity() == 0.0, kSettleMs);
    }
  }

  // The finished check mark stays fully visible for most of the fade.
  void receivingIndicatorHoldsTheCheckMarkBeforeFading() {
    m_receiving->setSession(session(QStringLiteral("sending")));
    auto indicator = show("ReceivingIndicator {}");
    QVERIFY(indicator);
    m_receiving->setSession(session(QStringLiteral("finished")));
    QVERIFY(indicator->isVisible());
    QCOMPARE(indicator->opacity(), 1.0);
    QTRY_COMPARE_WITH_TIMEOUT(indicator->opacity(), 0.0, kSettleMs);
    // fade runs the other way from the opacity: it has reached 1 when the indicator is gone.
    QCOMPARE(indicator->property("fade").toDouble(), 1.0);
  }

  // A second into the session the indicator tells the speed and the time
  // left in place of "Receiving", to the eye and to a screen reader.
  void receivingIndicatorTellsSpeedAndTimeLeft() {
    std::optional<ReceiveState> state = session(QStringLiteral("sending"));
    ReceivingFile first;
    first.file = FileDto{QStringLiteral("a"), QStringLiteral("a.mp4"), 30'000'000, FileType::video, {}};
    ReceivingFile second = first;
    second.file.id = QStringLiteral("b");
    second.file.size = 70'000'000;
    // The files are held as a list of id and file pairs, so their order is kept and files[0] below
    // is the 30 MB one.
    state->files = {{QStringLiteral("a"), first}, {QStringLiteral("b"), second}};
    // The clock is set before the session starts, so that the speed is measured from 0.
    m_now = 0;
    m_receiving->setSession(state);
    auto indicator = show("ReceivingIndicator {}");
    QVERIFY(indicator);
    // Before any sample is taken there is no speed to tell, and the plain word stands.
    QCOMPARE(ui_lab::accessibleName(indicator.get()), QStringLiteral("Receiving"));

    // The first file is in after a second: 30 MB/s, 70 MB to go.
    m_now = 1000;
    // Marking the file as finished makes its whole size count as received: 30,000,000 bytes in the
    // one second that m_now has moved.
    state->files[0].second.status = FileStatus::finished;
    m_receiving->setSession(state);
    // The sampling interval is set to an hour in initTestCase(), so the sample has to be taken by
    // hand, after both the clock and the state have moved on.
    m_receiving->speed().sample();
    // The speed is given in units of 1,048,576 bytes: 30,000,000 / 1,048,576 is 28.6. The time
    // left is 70,000,000 / 30,000,000, about 2.3, shown as 2 s.
    const QString expected = u"28.6 MB/s \u00b7 2 s left"_s;
    QCOMPARE(m_receiving->speedText(), expected);
    QCOMPARE(ui_lab::accessibleName(indicator.get()), expected);

    // The end of the session ends the text.
    m_receiving->setSession(session(QStringLiteral("finished")));
    QCOMPARE(m_receiving->speedText(), QString());
    // The name becomes empty and does not fall back to "Receiving".
    QCOMPARE(ui_lab::accessibleName(indicator.get()), QString());
  }

  // Every kind has its icon; a picture that cannot be read shows the error icon.
  void thumbnailsShowTheKindsIcon_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("shows");
    // The rows come from the enum's range, so a new kind is tested as soon as kFileTypeCount
    // covers it.
    for (int i = 0; i < kFileTypeCount; ++i) {
      const QString name = fileTypeName(static_cast<FileType>(i));
      // A picture gets an empty path, because with a path it would try to load the file. The other
      // kinds get one to show that it makes no difference to them.
      QTest::newRow(qPrintable(name)) << name << (name == "image" ? QString() : QStringLiteral("/tmp/x"))
                                      << QStringLiteral("icon");
    }
    QTest::newRow("unreadable picture") << "image"
                                        << "/nonexistent/picture.png"
                                        << "error";
  }
  void thumbnailsShowTheKindsIcon() {
    QFETCH(QString, type);
    QFETCH(QString, path);
    QFETCH(QString, shows);
    // The icon's file name is built from the kind's name, so renaming a kind means renaming its
    // svg too. This is checked apart because "shows" alone does not prove that the resource is
    // there.
    QVERIFY2(QFile::exists(QStringLiteral(":/qt/qml/Tossly/res/svg/file_icon_%1.svg").arg(type)), qPrintable(type));
    auto thumbnail =
        show("FileThumbnail { size: 48; fileType: '" + type.toUtf8() + "'; path: '" + path.toUtf8() + "' }");
    QVERIFY(thumbnail);
    QCOMPARE(thumbnail->width(), 48.0);
    // Loading a picture may end later than the item's creation, so the value is waited for.
    QTRY_COMPARE_WITH_TIMEOUT(thumbnail->property("shows").toString(), shows, kSettleMs);
  }
};

int main(int argc, char **argv) {
  // QtTest's mouse events take the application for a QApplication when widgets are linked.
  QApplication app(argc, argv);
  // Declared after the application and so destroyed before it: the window and engine it owns must
  // not outlive the QApplication.
  TestAppHistoryView test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_app_history_view.moc"
