#pragma once

#include <QCoroTask>
#include <QLocale>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class AddressBook;
class AppContext;
class DesktopFileActions;
class AppLinks;
class DeviceListModel;
class DialogHistoryPrompts;
class DialogRequests;
class HistoryListModel;
class HomeActions;
class KeyboardFocus;
class NetworkState;
class OfferPrompt;
class Platform;
class QQmlApplicationEngine;
#include <QQuickWindow>
class ReceiveSettingState;
class ReceiveStateModel;
class SendStateModel;
class SendingUi;
class TextFonts;
class ServerUi;
class ToastHost;
class TrayHelper;
class UpdateNotifier;
class UpdateState;
class WebOpener;
class WindowServerUi;
class WindowWatcher;

#if defined(TOSSLY_APP_LIBRARY)
#define TOSSLY_APP_EXPORT Q_DECL_EXPORT
#else
#define TOSSLY_APP_EXPORT Q_DECL_IMPORT
#endif

struct AppOptions {
  // None: the real desktop platform, owned by the app.
  Platform *platform = nullptr;
  bool tray = true;
  // None: the system's locale chooses the text table.
  std::optional<QLocale> locale;
};

// The window program on top of the core: builds the composition root and the
// QML-facing objects, loads the window and starts the network side after the
// window's first frame.
class TOSSLY_APP_EXPORT ZephynApp final : public QObject {
  Q_OBJECT
public:
  // The size the window opens with and cannot be made smaller than.
  static constexpr int kWindowWidth = 1000;
  static constexpr int kWindowHeight = 700;

  explicit ZephynApp(AppOptions options = {}, QObject *parent = nullptr);
  ~ZephynApp() override;

  // The entry sequence: log, preferences, record store and device facts; the
  // launch report; the text table; the window loaded, prepared, shown and
  // focused; after its first frame the presence monitor, then the network
  // watch (server and discovery). Completes when that is up; throws when
  // the window cannot be loaded.
  QCoro::Task<> start();

  // Ends the program cleanly (the tray's "Quit", SIGTERM, SIGINT): the
  // history's writes finish, uploads under way are abandoned, and the event
  // loop ends with `exitCode` within two seconds.
  void quit(int exitCode = 0);

  // None before start() has loaded the window.
  QQuickWindow *window() const;
  AppContext &context() { return *m_context; }
  ServerUi &serverUi();
  WindowWatcher &windowWatcher() { return *m_windowWatcher; }
  DeviceListModel &devices() { return *m_devices; }
  NetworkState &network() { return *m_network; }
  SendStateModel &sending() { return *m_sending; }
  ReceiveStateModel &receiving() { return *m_receiving; }
  ToastHost &toasts() { return *m_toasts; }
  HomeActions &home() { return *m_home; }
  AddressBook &addressBook() { return *m_addressBook; }
  HistoryListModel &history() { return *m_history; }
  DialogRequests &dialogs() { return *m_dialogs; }
  SendingUi &sendingUi() { return *m_sendingUi; }
  UpdateState &updates() { return *m_updates; }
  UpdateNotifier &updateNotifier() { return *m_updateNotifier; }
  AppLinks &links() { return *m_links; }
  OfferPrompt &offers() { return *m_offers; }
  ReceiveSettingState &receiveSetting() { return *m_receiveSetting; }
  TrayHelper *tray() const { return m_tray.get(); }
  QQmlApplicationEngine *engine() const { return m_engine.get(); }

Q_SIGNALS:
  void firstFrame();
  void networkStarted();

private:
  void loadWindow();
  void prepareWindow(QQuickWindow &window);

  AppOptions m_options;
  std::unique_ptr<Platform> m_ownPlatform;
  std::unique_ptr<WindowServerUi> m_serverUi;
  std::unique_ptr<DialogRequests> m_dialogs;
  std::unique_ptr<DialogHistoryPrompts> m_prompts;
  std::unique_ptr<DesktopFileActions> m_fileActions;
  std::unique_ptr<AppContext> m_context;
  std::unique_ptr<WindowWatcher> m_windowWatcher;
  std::unique_ptr<DeviceListModel> m_devices;
  std::unique_ptr<NetworkState> m_network;
  std::unique_ptr<SendStateModel> m_sending;
  std::unique_ptr<ReceiveStateModel> m_receiving;
  std::unique_ptr<ToastHost> m_toasts;
  std::unique_ptr<HomeActions> m_home;
  std::unique_ptr<AddressBook> m_addressBook;
  std::unique_ptr<HistoryListModel> m_history;
  std::unique_ptr<SendingUi> m_sendingUi;
  std::unique_ptr<WebOpener> m_webOpener;
  std::unique_ptr<UpdateNotifier> m_updateNotifier;
  std::unique_ptr<UpdateState> m_updates;
  std::unique_ptr<AppLinks> m_links;
  std::unique_ptr<KeyboardFocus> m_keyboardFocus;
  std::unique_ptr<TextFonts> m_fonts;
  std::unique_ptr<OfferPrompt> m_offers;
  std::unique_ptr<ReceiveSettingState> m_receiveSetting;
  std::unique_ptr<TrayHelper> m_tray;
  std::unique_ptr<QQmlApplicationEngine> m_engine;
  QPointer<QQuickWindow> m_window;
  bool m_quitting = false;
};

// Runs once the application object exists and before anything else: gets
// the window's ServerUi (for requests of later starts) and returns an exit
// code to end with at once, or none to go on.
using InstanceGuard = std::function<std::optional<int>(ServerUi &ui)>;

// The program's entry: the application object (exit code 1 with one line on
// stderr when there is no display), the guard, the entry sequence, the event loop.
TOSSLY_APP_EXPORT int runZephynApp(int argc, char **argv, InstanceGuard guard = {});
