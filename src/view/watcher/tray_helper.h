#pragma once

#include <QAction>
#include <QObject>
#include <QPointer>
class QMenu;
#include <QSystemTrayIcon>
#include <QTimer>
class WindowWatcher;

#include <chrono>
#include <functional>

struct TrayOptions {
  // A tray can come and go while the program runs (a panel restarted, an
  // extension switched on): it is asked again this often. Rarely: the
  // answer only decides what the next close request does.
  static constexpr std::chrono::milliseconds kRecheckInterval{10000};

  // Whether the desktop shows a tray; none: QSystemTrayIcon's answer.
  std::function<bool()> available;
  std::chrono::milliseconds recheckInterval = kRecheckInterval;
};

// The tray icon: a left click brings the window back, its one-item menu
// ends the program. Tells the window watcher whether there is a tray to
// close the window into.
class TrayHelper final : public QObject {
  Q_OBJECT
public:
  // Where the icon's artwork lies in the module's resources.
  static constexpr auto kIconPath = ":/qt/qml/Tossly/res/images/tray_logo.svg";
  static constexpr int kQuitExitCode = 0;

  explicit TrayHelper(WindowWatcher &watcher, QObject *parent = nullptr);
  TrayHelper(WindowWatcher &watcher, TrayOptions options, QObject *parent = nullptr);
  ~TrayHelper() override;

  // Shows the icon; where the desktop has no tray, logs "Failed to init
  // tray" and returns false, and the program goes on without one. Either
  // way the tray is asked again from then on, and the icon shown once one
  // appears.
  bool initTray();
  QSystemTrayIcon *icon() const { return m_icon; }
  QAction *quitAction() const { return m_quit; }
  // What "Quit" does; without it, the event loop ends at once.
  void setOnQuit(std::function<void()> onQuit) { m_onQuit = std::move(onQuit); }

  void hideToTray();
  void showFromTray();

private:
  void recheck();

  WindowWatcher &m_watcher;
  std::function<bool()> m_available;
  QTimer m_recheck;
  QPointer<QSystemTrayIcon> m_icon;
  QMenu *m_menu = nullptr;
  QPointer<QAction> m_quit;
  std::function<void()> m_onQuit;
};
