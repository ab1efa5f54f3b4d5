#pragma once

#include "model/device.h"

#include <QCoroTask>
#include <QList>
#include <QObject>

#include <functional>

class DeviceInfoNotifier;
class HttpClient;

// The live list of peers, one entry per device token, in the order they
// were first heard.
class SSDPNotifier final : public QObject {
  Q_OBJECT
public:
  // Seconds a sign of life stays valid, on every entry the list stores.
  static constexpr qint64 kCacheControl = 15;

  using Clock = std::function<qint64()>;

  // `probeClient` answers the address checks; `now` gives ms since the epoch.
  SSDPNotifier(DeviceInfoNotifier &deviceInfo, HttpClient &probeClient, Clock now = {}, QObject *parent = nullptr);

  const QList<Device> &state() const { return m_state; }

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

  DeviceInfoNotifier &m_deviceInfo;
  HttpClient &m_probeClient;
  Clock m_now;
  QList<Device> m_state;
};
