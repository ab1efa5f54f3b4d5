#pragma once

#include "config/app_global.h"
#include "net/http_client.h"
#include "provider/alive_monitor_notifier.h"
#include "provider/alive_server_notifier.h"
#include "provider/device_identity.h"
#include "provider/device_info_notifier.h"
#include "provider/edit_mode_notifier.h"
#include "provider/network_info_notifier.h"
#include "provider/progress_notifier.h"
#include "provider/receive_file_notifier.h"
#include "provider/remembered_devices_notifier.h"
#include "provider/send_notifier.h"
#include "provider/server_notifier.h"
#include "provider/settings_notifier.h"
#include "provider/sleep_notifier.h"
#include "provider/ssdp_notifier.h"
#include "provider/trust_device_notifier.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

class HistoryPrompts;
class Platform;
class RecordStore;
class ServerUi;

// The composition root: builds every long-lived service once and hands each
// the others it needs. The window and the command line both start from here.
class AppContext final : public QObject {
  Q_OBJECT
public:
  explicit AppContext(Platform &platform, QObject *parent = nullptr);
  // With the screens an incoming transfer asks for (the window's); none: headless.
  AppContext(Platform &platform, ServerUi *ui, QObject *parent = nullptr);
  // With the screens' answers to the history's questions as well; none: nothing is asked.
  AppContext(Platform &platform, ServerUi *ui, HistoryPrompts *prompts, QObject *parent = nullptr);
  ~AppContext() override;

  // The process-wide facts; awaited before anything else runs.
  QCoro::Task<> init();
  // Brings the instance onto the network, in this order: the liveness
  // listener and links, then the network watch, which starts the server and
  // discovery, then the asking of the devices added by address. A server that cannot start (server().startFailure())
  // leaves the rest running: the instance then finds peers and sends, but cannot receive.
  QCoro::Task<> startNetwork();

  // Ends the instance cleanly, for a quit or a termination signal: abandons
  // the uploads under way (their part files go), lets the record store's
  // writes finish, then calls `done`; after `limit` at the latest, whatever
  // still runs. Writes of the store are whole-file renames, so a write cut
  // off at the limit leaves the old contents, never less.
  void shutdown(std::function<void()> done, std::chrono::milliseconds limit = kShutdownLimit);
  static constexpr std::chrono::milliseconds kShutdownLimit{1500};

  Platform &platform() const { return m_platform; }
  AppGlobal &global() { return m_global; }
  RecordStore &recordStore() { return *m_recordStore; }
  EditModeNotifier &editMode() { return m_editMode; }
  // The receive history; loads the stored records on first use.
  ReceiveFileNotifier &history();
  HttpClient &transferClient();
  HttpClient &probeClient();
  SettingsNotifier &settings() { return m_settings; }
  // Sets the receive setting and stores it in the preferences, which the
  // window and `tossly serve` share.
  void saveReceivePolicy(ReceivePolicy policy);
  static constexpr auto kReceivePolicyKey = "receivePolicy";
  // Own key, address proofs and known devices.
  DeviceIdentity &identity() { return *m_identity; }
  TrustDeviceNotifier &trustDevice() { return m_trustDevice; }
  DeviceInfoNotifier &deviceInfo() { return m_deviceInfo; }
  SleepNotifier &sleep() { return m_sleep; }
  SSDPNotifier &ssdp() { return *m_ssdp; }
  // Devices added by their address; read from the preferences by init().
  RememberedDevicesNotifier &remembered() { return *m_remembered; }
  ServerNotifier &server() { return *m_server; }
  NetworkInfoNotifier &networkInfo() { return *m_networkInfo; }
  AliveServerNotifier &aliveServer() { return m_aliveServer; }
  AliveMonitorNotifier &aliveMonitor();
  // Per-item progress, shared by the receive and the send session.
  ProgressNotifier &progress() { return m_progress; }
  // The send session; made on first use.
  SendNotifier &send();

private:
  Platform &m_platform;
  HistoryPrompts *m_prompts = nullptr;
  AppGlobal m_global;
  SettingsNotifier m_settings;
  DeviceInfoNotifier m_deviceInfo;
  std::unique_ptr<DeviceIdentity> m_identity;
  SleepNotifier m_sleep;
  // Before the sessions that report into it, so it outlives them.
  ProgressNotifier m_progress;
  EditModeNotifier m_editMode;
  std::unique_ptr<RecordStore> m_recordStore;
  std::unique_ptr<ReceiveFileNotifier> m_history;
  TrustDeviceNotifier m_trustDevice{[this] { return m_recordStore.get(); }};
  AliveServerNotifier m_aliveServer;
  std::unique_ptr<HttpClient> m_transferClient;
  std::unique_ptr<HttpClient> m_probeClient;
  std::unique_ptr<SSDPNotifier> m_ssdp;
  std::unique_ptr<RememberedDevicesNotifier> m_remembered;
  std::unique_ptr<ServerNotifier> m_server;
  std::unique_ptr<NetworkInfoNotifier> m_networkInfo;
  std::unique_ptr<AliveMonitorNotifier> m_aliveMonitor;
  std::unique_ptr<SendNotifier> m_send;
};
