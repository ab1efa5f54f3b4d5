#pragma once

#include <QAction>
#include <QObject>
#include <QPointer>
class QMenu;
#include <QSystemTrayIcon>

#include <functional>
class WindowWatcher;

// The tray icon: a left click brings the window back, its one-item menu
// ends the program.
class TrayHelper final : public QObject {
  Q_OBJECT
public:
  // Where the icon's artwork lies in the module's resources.
  static constexpr auto kIconPath = ":/qt/qml/Tossly/res/images/tray_logo.svg";
  static constexpr int kQuitExitCode = 0;

  explicit TrayHelper(WindowWatcher &watcher, QObject *parent = nullptr);
  ~TrayHelper() override;

  // Shows the icon; where the desktop has no tray, logs "Failed to init
  // tray" and returns false, and the program goes on without one.
  bool initTray();
  QSystemTrayIcon *icon() const { return m_icon; }
  QAction *quitAction() const { return m_quit; }
  // What "Quit" does; without it, the event loop ends at once.
  void setOnQuit(std::function<void()> onQuit) { m_onQuit = std::move(onQuit); }

  void hideToTray();
  void showFromTray();

private:
  WindowWatcher &m_watcher;
  QPointer<QSystemTrayIcon> m_icon;
  QMenu *m_menu = nullptr;
  QPointer<QAction> m_quit;
  std::function<void()> m_onQuit;
};
