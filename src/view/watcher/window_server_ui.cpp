/*
 * Passes requests from a transfer on to the window watcher and the history model, through pointers
 * that turn null when their object is destroyed.
 */
#include "view/watcher/window_server_ui.h"

#include "page/history_list_model.h"
#include "page/home_actions.h"
#include "view/watcher/window_watcher.h"

void WindowServerUi::attach(WindowWatcher *watcher, HomeActions *home) {
  m_watcher = watcher;
  m_home = home;
}

void WindowServerUi::attachHistory(HistoryListModel *history) { m_history = history; }

void WindowServerUi::showMainWindow() {
  if (m_watcher)
    m_watcher->showFromTray();
}

void WindowServerUi::openHistory(std::function<void()> closed) {
  showMainWindow();
  if (!m_history) {
    if (m_home)
      Q_EMIT m_home->historyRequested();
    if (closed)
      closed();
    return;
  }
  if (m_history->isOpen()) {
    if (closed)
      closed();
    return;
  }
  // Registered before the request goes out, so the callback is in place whatever the signal's
  // receivers do at once.
  m_history->whenClosed(std::move(closed));
  Q_EMIT m_history->showRequested();
}
