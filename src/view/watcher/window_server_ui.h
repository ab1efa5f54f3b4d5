#pragma once

#include "provider/server_ui.h"

#include <QPointer>

class HomeActions;
class WindowWatcher;

// What an incoming transfer asks of the window: come to the front, and
// show the history.
class WindowServerUi final : public ServerUi {
public:
  // Both are set once the window exists; until then requests do nothing.
  void attach(WindowWatcher *watcher, HomeActions *home);

  void showMainWindow() override;
  // There is no history screen yet: it is announced, and counts as closed at once.
  void openHistory(std::function<void()> closed) override;

private:
  QPointer<WindowWatcher> m_watcher;
  QPointer<HomeActions> m_home;
};
