/*
 * Sits as an event filter on the main window and ties its visibility to the sleep flag kept by the
 * sleep notifier. Close events and requestClose() both end in close(), which picks the tray or the
 * taskbar by the flag that setTrayAvailable() maintains. Exposure, focus or activation of the
 * window clears the sleep flag through wake(). setWindow() has to come first, since without a
 * window the actions do nothing but, in some cases, log a warning.
 */
#include "view/watcher/window_watcher.h"

#include "page/qml_instance.h"
#include "provider/sleep_notifier.h"
#include "utils/logger.h"

#include <QCloseEvent>
#include <QQuickWindow>

QPointer<WindowWatcher> WindowWatcher::s_instance;

WindowWatcher::WindowWatcher(SleepNotifier &sleep, QObject *parent) : QObject(parent), m_sleep(sleep) {
  connect(&m_sleep, &SleepNotifier::changed, this, &WindowWatcher::sleepingChanged);
}

void WindowWatcher::setWindow(QQuickWindow *window) {
  // The old window is let go first; otherwise its events and signals would still arrive here.
  // Passing null only detaches.
  if (m_window) {
    m_window->removeEventFilter(this);
    disconnect(m_window, nullptr, this, nullptr);
  }
  m_window = window;
  if (!window)
    return;
  window->installEventFilter(this);
  connect(window, &QWindow::windowStateChanged, this, &WindowWatcher::windowStateChanged);
  connect(window, &QWindow::activeChanged, this, [this] {
    // activeChanged also fires when the window loses activation, which must not wake anything.
    if (m_window && m_window->isActive())
      wake();
  });
  // The new window may be maximized or full screen already, so QML has to read both properties
  // again.
  Q_EMIT windowStateChanged();
}

bool WindowWatcher::sleeping() const { return m_sleep.state(); }

bool WindowWatcher::maximized() const { return m_window && (m_window->windowStates() & Qt::WindowMaximized); }

bool WindowWatcher::fullScreen() const { return m_window && (m_window->windowStates() & Qt::WindowFullScreen); }

bool WindowWatcher::eventFilter(QObject *watched, QEvent *event) {
  if (watched == m_window) {
    switch (event->type()) {
    case QEvent::Close:
      // Whoever asks (Alt+F4, the window manager, QML's close()), the window
      // only goes into the tray (or the taskbar); the program ends from the tray menu.
      event->ignore();
      close();
      return true;
    case QEvent::Expose:
    case QEvent::FocusIn:
      // An expose event also arrives when a window gets hidden; without this check, hiding into
      // the tray would clear the sleep flag again.
      if (m_window->isExposed() && m_window->isVisible())
        wake();
      break;
    default:
      break;
    }
  }
  return QObject::eventFilter(watched, event);
}

void WindowWatcher::wake() { m_sleep.set(false); }

void WindowWatcher::startMove() {
  if (m_window && !m_window->startSystemMove())
    logger.debug(QStringLiteral("The window system offers no move of the window"));
}

void WindowWatcher::toggleMaximized() {
  if (!m_window)
    return;
  if (maximized())
    m_window->showNormal();
  else
    m_window->showMaximized();
}

void WindowWatcher::minimize() {
  if (m_window)
    m_window->showMinimized();
}

void WindowWatcher::toggleFullScreen() {
  if (!m_window)
    return;
  // Leaving full screen leads to the normal state, also for a window that was maximized before.
  if (fullScreen())
    m_window->showNormal();
  else
    m_window->showFullScreen();
}

void WindowWatcher::requestClose() { close(); }

void WindowWatcher::close() {
  if (m_trayAvailable) {
    hideToTray();
    return;
  }
  if (!m_window) {
    logger.warning(QStringLiteral("Failed to close window"));
    return;
  }
  // Hidden without a tray there would be no way back but starting again;
  // minimized it stays in the taskbar, awake: it is not in the tray.
  logger.info(QStringLiteral("No tray: the window is minimized instead of hidden"));
  m_window->showMinimized();
}

void WindowWatcher::setTrayAvailable(bool available) {
  if (available == m_trayAvailable)
    return;
  m_trayAvailable = available;
  // Only a window that is both hidden and asleep was put into the tray by hideToTray(); a visible
  // one needs no rescue.
  if (available || !m_window || m_window->isVisible() || !m_sleep.state())
    return;
  // The tray went away with the window in it: back into the taskbar.
  logger.info(QStringLiteral("The tray is gone: the window comes back minimized"));
  m_sleep.set(false);
  m_window->showMinimized();
}

void WindowWatcher::hideToTray() {
  if (!m_window) {
    logger.warning(QStringLiteral("Failed to close window"));
    return;
  }
  // Hidden first, so that a wake() set off while hiding cannot undo the sleep flag set afterwards.
  m_window->hide();
  m_sleep.set(true);
}

void WindowWatcher::showFromTray() {
  if (!m_window)
    return;
  m_sleep.set(false);
  // Removes the minimized bit alone: a window that was minimized and maximized comes back
  // maximized.
  if (m_window->windowStates() & Qt::WindowMinimized)
    m_window->setWindowStates(m_window->windowStates() & ~Qt::WindowMinimized);
  if (!m_window->isVisible())
    m_window->show();
  m_window->raise();
  m_window->requestActivate();
}

void WindowWatcher::setInstance(WindowWatcher *instance) { s_instance = instance; }

WindowWatcher *WindowWatcher::create(QQmlEngine *, QJSEngine *jsEngine) { return qmlInstance(s_instance, jsEngine); }
