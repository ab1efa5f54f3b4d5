#pragma once

// What the window tests share: putting this process into a lab host's
// network namespace before anything else runs, and finding the window's
// parts by the names a screen reader hears.

#include <QAccessible>
#include <QApplication>
#include <QList>
#include <QRect>
#include <QString>
#include <QTest>

#include <memory>

class Lab;

class QQuickItem;
class QPoint;

namespace ui_lab {

// Moves this process into the named lab namespace. Must run before any
// thread exists (every later thread inherits the namespace); false, with
// `why` filled in, when the process has threads already, the namespace
// cannot be entered, or afterwards any address but loopback and
// `labAddress` is visible.
bool enterNamespace(const QString &ns, const QString &labAddress, QString *why);
// True when every thread of this process sits in `ns`.
bool allThreadsIn(const QString &ns, QString *why);

QString accessibleName(QQuickItem *item);
QString accessibleDescription(QQuickItem *item);
QAccessible::Role accessibleRole(QQuickItem *item);

// Every visible item under `root` with that role and name, in the order of
// a depth-first walk.
QList<QQuickItem *> itemsNamed(QQuickItem *root, QAccessible::Role role, const QString &name);
// The one visible item with that role and name; none when there is none or
// more than one.
QQuickItem *itemNamed(QQuickItem *root, QAccessible::Role role, const QString &name);

// Whether `item` stands where it will be drawn: neither it nor any item it
// sits in waits for a layout pass. Positioners and anchors that change after
// an item was made settle when the window polishes, just before the frame
// that shows them; until then the item's place is not the one a person sees.
bool placed(QQuickItem *item);
// The centre of `item` in its window, taken once it is placed (waiting up to
// 10 s for the window's next polish): where a person would click it.
QPoint centreOf(QQuickItem *item);

// "role name" of every visible named item under `root`, for failure messages.
QString namedItems(QQuickItem *root);

// One node of the window as a screen reader sees it through the
// accessibility bus: asked from another process, over D-Bus.
struct BusNode {
  QString name;
  int role = 0;  // an AT-SPI role number
  QRect extents; // on the screen; empty when the bridge gave none
  bool focused = false;
};
// Every named node the accessibility bus shows of this process's window,
// or an empty list with `why` filled in. Needs the bus the test runs on
// (the session bus tests/support/ui/with_a11y_bus.sh starts); the event
// loop keeps turning meanwhile, since the window answers the questions.
QList<BusNode> busTree(QString *why);

// A lab of `hosts` namespaced hosts with this process moved into the first
// one's namespace; none (after a "FAIL:" line on stderr) when that cannot be.
std::unique_ptr<Lab> enterLab(int hosts);

// The main of a window test: the lab first, then into its first host's
// namespace before Qt starts any thread, so the window's network side never
// runs outside the lab; then the test class, built on the lab.
template <typename Test> int runWindowTest(int hosts, int argc, char **argv) {
  const std::unique_ptr<Lab> lab = enterLab(hosts);
  if (!lab)
    return 1;
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  Test test(*lab);
  return QTest::qExec(&test, argc, argv);
}

} // namespace ui_lab
