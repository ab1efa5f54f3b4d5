#include "view/keyboard_focus.h"

#include "page/qml_instance.h"

#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>

namespace {

// A window holds a few hundred items at most; the walk round its tab chain
// stops after this many steps whatever happens.
constexpr int kMaxChainSteps = 2000;

bool isNavigationKey(int key) {
  switch (key) {
  case Qt::Key_Tab:
  case Qt::Key_Backtab:
  case Qt::Key_Left:
  case Qt::Key_Right:
  case Qt::Key_Up:
  case Qt::Key_Down:
  case Qt::Key_Home:
  case Qt::Key_End:
  case Qt::Key_PageUp:
  case Qt::Key_PageDown:
  case Qt::Key_Escape:
  case Qt::Key_Menu:
  case Qt::Key_F10:
    return true;
  default:
    return false;
  }
}

} // namespace

QPointer<KeyboardFocus> KeyboardFocus::s_instance;

KeyboardFocus::KeyboardFocus(QObject *parent) : QObject(parent) {}

void KeyboardFocus::installOn(QObject *application) { application->installEventFilter(this); }

void KeyboardFocus::setVisible(bool visible) {
  if (visible == m_visible)
    return;
  m_visible = visible;
  Q_EMIT visibleChanged();
}

bool KeyboardFocus::eventFilter(QObject *watched, QEvent *event) {
  switch (event->type()) {
  case QEvent::KeyPress:
    if (isNavigationKey(static_cast<QKeyEvent *>(event)->key()))
      setVisible(true);
    break;
  case QEvent::MouseButtonPress:
  case QEvent::MouseButtonDblClick:
  case QEvent::TouchBegin:
  case QEvent::TabletPress:
    setVisible(false);
    break;
  default:
    break;
  }
  return QObject::eventFilter(watched, event);
}

bool KeyboardFocus::moveWithin(QQuickItem *scope, bool forward) {
  if (!scope || !scope->window())
    return false;
  QQuickItem *start = scope->window()->activeFocusItem();
  if (!start || (start != scope && !scope->isAncestorOf(start)))
    start = scope;
  QQuickItem *item = start;
  for (int step = 0; step < kMaxChainSteps; ++step) {
    QQuickItem *next = item->nextItemInFocusChain(forward);
    // A chain with nothing else in it gives the item back.
    if (!next || next == item)
      return false;
    item = next;
    if (item == start)
      return item != scope;
    if (item != scope && scope->isAncestorOf(item)) {
      item->forceActiveFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      return true;
    }
  }
  return false;
}

bool KeyboardFocus::focusFirst(QQuickItem *scope) {
  if (!scope || !scope->window())
    return false;
  QQuickItem *item = scope;
  for (int step = 0; step < kMaxChainSteps; ++step) {
    QQuickItem *next = item->nextItemInFocusChain(true);
    if (!next || next == item || next == scope)
      return false;
    item = next;
    if (scope->isAncestorOf(item)) {
      item->forceActiveFocus(Qt::TabFocusReason);
      return true;
    }
  }
  return false;
}

void KeyboardFocus::setInstance(KeyboardFocus *instance) { s_instance = instance; }

KeyboardFocus *KeyboardFocus::create(QQmlEngine *, QJSEngine *jsEngine) {
  // A screen loaded on its own (a view test) still moves the focus; the
  // engine owns that one, and it watches no events.
  if (!s_instance)
    return new KeyboardFocus(nullptr);
  return qmlInstance(s_instance, jsEngine);
}
