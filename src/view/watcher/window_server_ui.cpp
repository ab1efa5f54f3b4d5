#include "view/watcher/window_server_ui.h"

#include "page/home_actions.h"
#include "view/watcher/window_watcher.h"

void WindowServerUi::attach(WindowWatcher *watcher, HomeActions *home) {
  m_watcher = watcher;
  m_home = home;
}

void WindowServerUi::showMainWindow() {
  if (m_watcher)
    m_watcher->showFromTray();
}

void WindowServerUi::openHistory(std::function<void()> closed) {
  if (m_home)
    Q_EMIT m_home->historyRequested();
  if (closed)
    closed();
}
