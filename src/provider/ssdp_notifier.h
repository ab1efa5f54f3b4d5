#pragma once

#include "model/device.h"
#include "ssdp/loop_discovery.h"
#include "ssdp/ssdp.h"

#include <QCoroTask>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

class DeviceInfoNotifier;
class Discovery;
class HttpClient;
class Platform;
class SleepNotifier;

struct SSDPNotifierOptions {
  // The interfaces the announcer uses; without a platform nothing is announced.
  const Platform *platform = nullptr;
  // The sleep flag; none: never asleep.
  SleepNotifier *sleep = nullptr;
  SSDPTimings announcer;
  LoopDiscoveryTimings sweep;
  std::chrono::milliseconds checkAliveInterval{4000};
  // Milliseconds since the epoch; the system clock when not given.
  std::function<qint64()> now;
};

// The live list of peers, one entry per device token, in the order they
// were first heard.
class SSDPNotifier final : public QObject {
  Q_OBJECT
public:
  // Seconds a sign of life stays valid, on every entry the list stores.
  static constexpr qint64 kCacheControl = 15;

  // `probeClient` answers the address checks.
  SSDPNotifier(DeviceInfoNotifier &deviceInfo, HttpClient &probeClient, SSDPNotifierOptions options = {},
               QObject *parent = nullptr);
  ~SSDPNotifier() override;

  const QList<Device> &state() const { return m_state; }

  // Starts the announcer, the sweep and the expiry check, unless running or asleep.
  QCoro::Task<> start();
  // Stops them; the list is kept.
  QCoro::Task<> stop();
  QCoro::Task<> restartStart();
  bool isStarted() const { return m_started; }

  // Merges a peer heard in an announcement or found by a probe.
  void updateDevice(const Device &device);
  // Merges a peer that introduced itself on the device route.
  void updateDeviceWithRequest(const Device &device);
  // Records an address confirmed by the send session.
  void updateDeviceRealIp(const Device &device, const QString &address);
  // Removes every peer confirmed at `address`.
  void offlineWithRealIp(const QString &address);
  // Drops every peer whose last sign of life is more than its cacheControl seconds old.
  void checkAlive();

  static bool isExpired(const Device &device, qint64 nowMs);

  // Settles which of a peer's addresses answers; not awaited by its callers.
  QCoro::Task<> _checkDeviceRealIp(Device device);

Q_SIGNALS:
  void changed(const QList<Device> &devices);

private:
  void publish(QList<Device> devices);
  qsizetype indexOf(const QString &token) const;
  void onSleepChanged(bool sleeping);

  DeviceInfoNotifier &m_deviceInfo;
  HttpClient &m_probeClient;
  SSDPNotifierOptions m_options;
  QList<Device> m_state;
  bool m_started = false;
  QTimer m_checkAliveTimer;
  std::unique_ptr<SSDP> m_announcer;
  std::unique_ptr<Discovery> m_discovery;
  QList<QMetaObject::Connection> m_subscriptions;
};
