#pragma once

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <type_traits>

class QJSEngine;
class QQmlEngine;
#include <QQuickWindow>
class SleepNotifier;

// The window's state as the frame shows it, and the frame's window actions.
// Every close request (the close button, Alt+F4, the window manager) only
// hides the window into the tray and then sets the sleep flag; the window
// coming back (focus, exposure) clears it. Where no tray is shown, a close
// request minimizes the window instead: it stays in the taskbar, the only
// way back, and the instance goes on finding peers and receiving.
class WindowWatcher final : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(AppWindow)
  QML_SINGLETON
  Q_PROPERTY(bool sleeping READ sleeping NOTIFY sleepingChanged)
  Q_PROPERTY(bool maximized READ maximized NOTIFY windowStateChanged)
  Q_PROPERTY(bool fullScreen READ fullScreen NOTIFY windowStateChanged)
public:
  explicit WindowWatcher(SleepNotifier &sleep, QObject *parent = nullptr);

  // The window to watch; it exists only after the QML has loaded.
  void setWindow(QQuickWindow *window);
  QQuickWindow *window() const { return qobject_cast<QQuickWindow *>(m_window.data()); }

  bool sleeping() const;
  bool maximized() const;
  bool fullScreen() const;

  Q_INVOKABLE void startMove();
  Q_INVOKABLE void toggleMaximized();
  Q_INVOKABLE void minimize();
  Q_INVOKABLE void toggleFullScreen();
  Q_INVOKABLE void requestClose();

  // Whether a tray icon is there to bring the window back; false at first.
  // Losing it while the window is hidden brings the window back minimized.
  void setTrayAvailable(bool available);
  bool trayAvailable() const { return m_trayAvailable; }

  // Hides the window, then sets the sleep flag.
  void hideToTray();
  // Clears the sleep flag, then shows the window in its normal state, in front and focused.
  void showFromTray();

  static void setInstance(WindowWatcher *instance);
  static WindowWatcher *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

Q_SIGNALS:
  void sleepingChanged();
  void windowStateChanged();

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void wake();
  // What a close request does: into the tray, or into the taskbar without one.
  void close();

  SleepNotifier &m_sleep;
  bool m_trayAvailable = false;
  // As a plain window: events still reach the filter while the window is
  // torn down, when it is no longer a QQuickWindow.
  QPointer<QWindow> m_window;
  static QPointer<WindowWatcher> s_instance;
};

// Qt 6.4 builds a QML singleton with its default constructor when it has
// one, ignoring create(): there must be none, or QML gets an empty copy.
static_assert(!std::is_default_constructible_v<WindowWatcher>);
