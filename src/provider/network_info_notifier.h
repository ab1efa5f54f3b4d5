#pragma once

#include "model/network_info.h"
#include "platform/platform.h"

#include <QCoroTask>
#include <QObject>
#include <QTimer>

#include <chrono>

class AppGlobal;
class DeviceInfoNotifier;
class SSDPNotifier;
class ServerNotifier;

// Watches the machine's network: brings up the server and discovery at
// start, then restarts discovery on new addresses and stops it while there
// is no usable network.
class NetworkInfoNotifier final : public QObject {
  Q_OBJECT
public:
  NetworkInfoNotifier(AppGlobal &global, DeviceInfoNotifier &deviceInfo, ServerNotifier &server, SSDPNotifier &ssdp,
                      std::chrono::milliseconds checkInterval = std::chrono::milliseconds(5000),
                      QObject *parent = nullptr);

  const NetworkInfo &state() const { return m_state; }

  // Starts the server, then discovery. A server that cannot start does not
  // stop discovery: the failure is logged, kept by the server's holder, and
  // the local device tells peers port 0.
  QCoro::Task<> init();
  QCoro::Task<> resetNetworkInfo();
  QCoro::Task<QString> _getWifiName();

  // Usable unless the report says no connection or mobile data only.
  static bool isUsable(Connectivity connectivity);

Q_SIGNALS:
  void changed(const NetworkInfo &info);

private:
  void publish(const NetworkInfo &info);

  AppGlobal &m_global;
  DeviceInfoNotifier &m_deviceInfo;
  ServerNotifier &m_server;
  SSDPNotifier &m_ssdp;
  NetworkInfo m_state;
  QTimer m_watch;
  QMetaObject::Connection m_connectivityWatch;
};
