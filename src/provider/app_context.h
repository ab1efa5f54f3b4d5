#pragma once

#include "config/app_global.h"
#include "net/http_client.h"
#include "provider/alive_monitor_notifier.h"
#include "provider/alive_server_notifier.h"
#include "provider/device_info_notifier.h"
#include "provider/network_info_notifier.h"
#include "provider/server_notifier.h"
#include "provider/settings_notifier.h"
#include "provider/sleep_notifier.h"
#include "provider/ssdp_notifier.h"

#include <QObject>

#include <memory>

class Platform;

// The composition root: builds every long-lived service once and hands each
// the others it needs. The window and the command line both start from here.
class AppContext final : public QObject {
  Q_OBJECT
public:
  explicit AppContext(Platform &platform, QObject *parent = nullptr);
  ~AppContext() override;

  // The process-wide facts; awaited before anything else runs.
  QCoro::Task<> init();
  // Brings the instance onto the network, in this order: the liveness
  // listener and links, then the network watch, which starts the server and
  // discovery.
  QCoro::Task<> startNetwork();

  Platform &platform() const { return m_platform; }
  AppGlobal &global() { return m_global; }
  HttpClient &transferClient();
  HttpClient &probeClient();
  SettingsNotifier &settings() { return m_settings; }
  DeviceInfoNotifier &deviceInfo() { return m_deviceInfo; }
  SleepNotifier &sleep() { return m_sleep; }
  SSDPNotifier &ssdp() { return *m_ssdp; }
  ServerNotifier &server() { return *m_server; }
  NetworkInfoNotifier &networkInfo() { return *m_networkInfo; }
  AliveServerNotifier &aliveServer() { return m_aliveServer; }
  AliveMonitorNotifier &aliveMonitor();

private:
  Platform &m_platform;
  AppGlobal m_global;
  SettingsNotifier m_settings;
  DeviceInfoNotifier m_deviceInfo;
  SleepNotifier m_sleep;
  AliveServerNotifier m_aliveServer;
  std::unique_ptr<HttpClient> m_transferClient;
  std::unique_ptr<HttpClient> m_probeClient;
  std::unique_ptr<SSDPNotifier> m_ssdp;
  std::unique_ptr<ServerNotifier> m_server;
  std::unique_ptr<NetworkInfoNotifier> m_networkInfo;
  std::unique_ptr<AliveMonitorNotifier> m_aliveMonitor;
};
