#include "provider/ssdp_notifier.h"

#include "config/api_route.h"
#include "config/utils.h"
#include "net/client_error.h"
#include "net/http_client.h"
#include "provider/device_info_notifier.h"
#include "utils/logger.h"

#include <QDateTime>
#include <QPointer>

SSDPNotifier::SSDPNotifier(DeviceInfoNotifier &deviceInfo, HttpClient &probeClient, Clock now, QObject *parent)
    : QObject(parent), m_deviceInfo(deviceInfo), m_probeClient(probeClient),
      m_now(now ? std::move(now) : Clock([] { return QDateTime::currentMSecsSinceEpoch(); })) {}

qsizetype SSDPNotifier::indexOf(const QString &token) const {
  for (qsizetype i = 0; i < m_state.size(); ++i) {
    if (m_state[i].token == token)
      return i;
  }
  return -1;
}

void SSDPNotifier::publish(QList<Device> devices) {
  m_state = std::move(devices);
  Q_EMIT changed(m_state);
}

void SSDPNotifier::updateDevice(const Device &device) {
  Device next = device.copyWith({.aliveDuration = m_now(), .cacheControl = kCacheControl});
  if (next.token == m_deviceInfo.state().token) {
    logger.info(QStringLiteral("ssdp _updateDevice local device, not update"));
    return;
  }

  QList<Device> devices = m_state;
  const qsizetype index = indexOf(next.token);
  if (index >= 0) {
    if (!next.realIp || next.realIp->isEmpty())
      next.realIp = devices[index].realIp;
    devices[index] = next;
  } else {
    devices.append(next);
  }
  publish(std::move(devices));

  if (!next.realIp || next.realIp->isEmpty())
    _checkDeviceRealIp(next);
}

void SSDPNotifier::updateDeviceWithRequest(const Device &device) {
  updateDevice(device.copyWith({.aliveDuration = m_now(), .cacheControl = kCacheControl}));
}

void SSDPNotifier::updateDeviceRealIp(const Device &device, const QString &address) {
  const Device next = device.copyWith({.realIp = address});
  const qsizetype index = indexOf(next.token);
  if (index >= 0) {
    QList<Device> devices = m_state;
    devices[index] = next;
    publish(std::move(devices));
  }
  logger.info(QStringLiteral("ssdp state updateDeviceRealIp realIp:") + address + QStringLiteral(" target:") +
              next.toString());
}

void SSDPNotifier::offlineWithRealIp(const QString &address) {
  QList<Device> devices = m_state;
  devices.removeIf([&](const Device &device) { return device.realIp == address; });
  publish(std::move(devices));
}

bool SSDPNotifier::isExpired(const Device &device, qint64 nowMs) {
  // Whole seconds, remainder dropped: expired after 16 s of silence, not 15.
  const qint64 silentSeconds = (nowMs - device.aliveDuration.value_or(0)) / 1000;
  return silentSeconds > device.cacheControl.value_or(0);
}

void SSDPNotifier::checkAlive() {
  const qint64 now = m_now();
  QList<Device> devices = m_state;
  devices.removeIf([now](const Device &device) { return isExpired(device, now); });
  publish(std::move(devices));
}

QCoro::Task<> SSDPNotifier::_checkDeviceRealIp(Device device) {
  QPointer<SSDPNotifier> self(this);
  if (device.ip.size() < 2) {
    if (device.ip.size() == 1)
      device.realIp = device.ip.first();
  } else {
    const Device local = m_deviceInfo.state();
    QStringList localBlocks;
    for (const QString &address : local.ip)
      localBlocks.append(subNetMask(address));
    QStringList candidates;
    for (const QString &address : std::as_const(device.ip)) {
      if (localBlocks.contains(subNetMask(address)))
        candidates.append(address);
    }
    logger.info(QStringLiteral("ssdp state checkDeviceRealIp: request [") + candidates.join(QStringLiteral(", ")) +
                QLatin1Char(']'));

    HttpClient &client = m_probeClient;
    for (const QString &candidate : std::as_const(candidates)) {
      const QString url = target(ApiRoute::info, candidate, device.port,
                                 QList<QPair<QString, QString>>{{QStringLiteral("deviceToken"), local.token}});
      try {
        const ClientResponse response = co_await client.get(url);
        if (!self)
          co_return;
        if (response.status != 200)
          continue;
        if (!response.json || !response.json->is_object())
          co_return; // not an answer of ours: the check ends, the list stays as it is
        logger.info(QStringLiteral("ssdp state checkDeviceRealIp: info success IP：") + candidate +
                    QStringLiteral(" info:") + QString::fromUtf8(response.body));
        device.realIp = candidate;
        break;
      } catch (const ClientError &error) {
        if (!self)
          co_return;
        logger.info(QStringLiteral("ssdp state checkDeviceRealIp: info --> ") + error.toString());
      } catch (...) {
        co_return;
      }
    }
  }

  if (!self)
    co_return;
  const qsizetype index = indexOf(device.token);
  if (index >= 0) {
    QList<Device> devices = m_state;
    devices[index] = device;
    publish(std::move(devices));
  }
}
