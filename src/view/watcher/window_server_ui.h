#pragma once

#include "provider/server_ui.h"

#include <QPointer>

class HistoryListModel;
class HomeActions;
class WindowWatcher;

// What an incoming transfer asks of the window: come to the front, and
// show the history.
class WindowServerUi final : public ServerUi {
public:
  // Both are set once the window exists; until then requests do nothing.
  void attach(WindowWatcher *watcher, HomeActions *home);
  // The history screen's state; without it the history is only announced
  // and counts as closed at once.
  void attachHistory(HistoryListModel *history);

  void showMainWindow() override;
  // Brings the window to the front and asks for the history screen; when it
  // is open already nothing more happens and `closed` runs at once.
  void openHistory(std::function<void()> closed) override;

private:
  QPointer<WindowWatcher> m_watcher;
  QPointer<HomeActions> m_home;
  QPointer<HistoryListModel> m_history;
};
