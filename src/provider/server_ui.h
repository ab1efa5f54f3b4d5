#pragma once

#include <functional>

// What the receive session asks of the screens. The window implements it;
// without screens (headless) nobody does, and the session asks nothing.
class ServerUi {
public:
  virtual ~ServerUi() = default;

  // Brings the main window to the front, back from the tray if need be.
  virtual void showMainWindow() = 0;
  // Opens the history screen; `closed` runs once when that screen closes.
  virtual void openHistory(std::function<void()> closed) = 0;
};
