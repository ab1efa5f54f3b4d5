#include "provider/ssdp_notifier.h"

#include "config/api_route.h"
#include "config/utils.h"
#include "net/client_error.h"
#include "net/http_client.h"
#include "provider/device_info_notifier.h"
#include "provider/sleep_notifier.h"
#include "ssdp/discovery.h"
#include "utils/logger.h"

#include <QDateTime>
#include <QPointer>

SSDPNotifier::SSDPNotifier(DeviceInfoNotifier &deviceInfo, HttpClient &probeClient, SSDPNotifierOptions options,
                           QObject *parent)
    : QObject(parent), m_deviceInfo(deviceInfo), m_probeClient(probeClient), m_options(std::move(options)) {
  if (!m_options.now)
    m_options.now = [] { return QDateTime::currentMSecsSinceEpoch(); };
  m_checkAliveTimer.setInterval(m_options.checkAliveInterval);
  connect(&m_checkAliveTimer, &QTimer::timeout, this, &SSDPNotifier::checkAlive);
  if (m_options.sleep)
    connect(m_options.sleep, &SleepNotifier::changed, this, &SSDPNotifier::onSleepChanged);
}

SSDPNotifier::~SSDPNotifier() = default;

void SSDPNotifier::onSleepChanged(bool sleeping) {
  if (sleeping) {
    stop();
    publish({});
  } else {
    start();
  }
}

QCoro::Task<> SSDPNotifier::start() {
  if (m_started || (m_options.sleep && m_options.sleep->state()))
    co_return;
  m_checkAliveTimer.start();

  const Device local = m_deviceInfo.state();
  logger.info(QStringLiteral("ssdpProvider start device -> ") + local.toString());
  if (local.token.isEmpty() || local.name.isEmpty())
    co_return;

  QPointer<SSDPNotifier> self(this);
  if (m_discovery)
    co_await m_discovery->dispose();
  if (!self)
    co_return;
  m_discovery = std::make_unique<Discovery>(local, m_options.sweep);
  m_subscriptions.append(connect(m_discovery.get(), &Discovery::clients, this, &SSDPNotifier::updateDevice));
  m_discovery->init();

  if (!m_options.platform)
    co_return;
  if (!m_announcer)
    m_announcer = std::make_unique<SSDP>(local, *m_options.platform, m_options.announcer);
  else
    m_announcer->setDevice(local);

  if (!m_announcer->isRunning()) {
    co_await m_announcer->start();
    if (!self)
      co_return;
    m_subscriptions.append(connect(m_announcer.get(), &SSDP::clients, this, &SSDPNotifier::updateDevice));
    m_announcer->search();
    m_started = true;
  }
}

QCoro::Task<> SSDPNotifier::stop() {
  for (const QMetaObject::Connection &subscription : std::as_const(m_subscriptions))
    disconnect(subscription);
  m_subscriptions.clear();
  m_checkAliveTimer.stop();
  QPointer<SSDPNotifier> self(this);
  if (m_announcer)
    co_await m_announcer->stop();
  if (!self)
    co_return;
  if (m_discovery)
    co_await m_discovery->dispose();
  if (!self)
    co_return;
  m_started = false;
}

QCoro::Task<> SSDPNotifier::restartStart() {
  QPointer<SSDPNotifier> self(this);
  co_await stop();
  if (self)
    co_await start();
}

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
  Device next = device.copyWith({.aliveDuration = m_options.now(), .cacheControl = kCacheControl});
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
  updateDevice(device.copyWith({.aliveDuration = m_options.now(), .cacheControl = kCacheControl}));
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
  const qint64 now = m_options.now();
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
