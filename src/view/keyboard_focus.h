#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include <type_traits>

class QJSEngine;
class QQmlEngine;

// Whether the keyboard is what the person is using right now, so the focus
// ring shows for keyboard focus only: a navigation key (Tab, the arrows,
// Escape ...) turns it on, a mouse or touch press turns it off. It watches
// the application's events; install it with installOn().
//
// Also moves the focus inside an overlay (a menu, a dialog): the next or
// previous control of the window's tab chain that lies in it, going round
// at its ends, so the keyboard never leaves the overlay.
class KeyboardFocus final : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(KeyboardFocus)
  QML_SINGLETON
  Q_PROPERTY(bool visible READ visible NOTIFY visibleChanged)
public:
  explicit KeyboardFocus(QObject *parent);

  void installOn(QObject *application);
  bool visible() const { return m_visible; }
  void setVisible(bool visible);

  // Focus to the next (forward) or previous control inside `scope`, after
  // the one that has the focus (or from the start when the focus lies
  // outside). False when `scope` holds no control that can take the focus.
  Q_INVOKABLE bool moveWithin(QQuickItem *scope, bool forward);
  // Focus to the first control inside `scope`.
  Q_INVOKABLE bool focusFirst(QQuickItem *scope);

  static void setInstance(KeyboardFocus *instance);
  static KeyboardFocus *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

Q_SIGNALS:
  void visibleChanged();

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  bool m_visible = false;
  static QPointer<KeyboardFocus> s_instance;
};

// Qt 6.4 builds a QML singleton with its default constructor when it has
// one, ignoring create(): there must be none, or QML gets an empty copy.
static_assert(!std::is_default_constructible_v<KeyboardFocus>);
