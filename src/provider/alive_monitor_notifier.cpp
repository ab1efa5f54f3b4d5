#include "provider/alive_monitor_notifier.h"

#include "config/api_route.h"
#include "net/client_error.h"
#include "net/http_client.h"
#include "provider/ssdp_notifier.h"
#include "utils/logger.h"

#include <QPointer>

namespace {

bool hasRealIp(const Device &device) { return device.realIp && !device.realIp->isEmpty(); }

const Device *findByToken(const QList<Device> &devices, const QString &token) {
  for (const Device &device : devices) {
    if (device.token == token)
      return &device;
  }
  return nullptr;
}

} // namespace

AliveMonitorNotifier::AliveMonitorNotifier(SSDPNotifier &registry, HttpClient &probeClient, quint16 port,
                                           QObject *parent)
    : QObject(parent), m_registry(registry), m_probeClient(probeClient), m_port(port) {
  connect(&m_registry, &SSDPNotifier::changed, this, &AliveMonitorNotifier::onRegistryChanged);
}

AliveMonitorNotifier::~AliveMonitorNotifier() { dispose(); }

void AliveMonitorNotifier::publish(Monitors monitors) {
  m_state = std::move(monitors);
  Q_EMIT changed();
}

void AliveMonitorNotifier::onRegistryChanged(const QList<Device> &changedList) {
  // Copies: what follows may change the registry again before it is done.
  const QList<Device> devices = changedList;
  const QList<Device> previous = std::exchange(m_previous, devices);
  // Departures first, so that an address handed to another entry in the
  // same change gets a fresh link.
  for (const Device &before : previous) {
    if (!findByToken(devices, before.token) && hasRealIp(before))
      removeMonitor(*before.realIp);
  }
  for (const Device &device : devices) {
    const Device *before = findByToken(previous, device.token);
    if (before && *before == device)
      continue;
    if (hasRealIp(device))
      monitor(*device.realIp);
  }
}

QCoro::Task<> AliveMonitorNotifier::monitor(QString address) {
  // Every announcement replaces the entry, so several changes of one peer
  // can arrive while its link is still being made: one link per address.
  if (m_state.contains(address) || m_connecting.contains(address))
    co_return;
  QPointer<AliveMonitorNotifier> self(this);
  logger.info(QStringLiteral("alive monitor ") + address);
  auto link = std::make_shared<AliveMonitor>(address, m_port, [self](QString leaving) {
    if (self)
      self->onTargetLeave(std::move(leaving));
  });
  m_connecting.insert(address, link);
  const bool connected = co_await link->start();
  if (!self)
    co_return; // the link closes as it goes
  const bool current = m_connecting.value(address) == link;
  if (current)
    m_connecting.remove(address);
  if (!connected)
    co_return; // a later change of the registry tries again
  if (!current || m_state.contains(address)) {
    co_await link->stop();
    co_return;
  }
  Monitors next = m_state;
  next.insert(address, link);
  publish(std::move(next));
}

void AliveMonitorNotifier::removeMonitor(const QString &address) {
  logger.info(QStringLiteral("alive removeMonitor ") + address);
  if (const std::shared_ptr<AliveMonitor> attempt = m_connecting.take(address))
    attempt->stop();
  if (!m_state.contains(address))
    return;
  Monitors next = m_state;
  const std::shared_ptr<AliveMonitor> link = next.take(address);
  link->stop();
  publish(std::move(next));
}

QCoro::Task<> AliveMonitorNotifier::onTargetLeave(QString address) {
  QPointer<AliveMonitorNotifier> self(this);
  logger.info(QStringLiteral("alive monitor leave ") + address);
  removeMonitor(address);
  std::optional<Device> entry;
  for (const Device &device : m_registry.state()) {
    if (device.realIp == address) {
      entry = device;
      break;
    }
  }
  if (!entry)
    co_return;
  const bool gone = co_await _checkDeviceOnline(*entry);
  if (!self)
    co_return;
  if (gone)
    m_registry.offlineWithRealIp(address);
  else
    co_await monitor(address);
}

QCoro::Task<bool> AliveMonitorNotifier::_checkDeviceOnline(Device device) {
  if (!hasRealIp(device))
    co_return true;
  HttpClient &client = m_probeClient;
  try {
    const ClientResponse response = co_await client.get(target(ApiRoute::ping, *device.realIp, device.port));
    co_return response.status != 200;
  } catch (...) {
    co_return true;
  }
}

void AliveMonitorNotifier::dispose() {
  for (const std::shared_ptr<AliveMonitor> &link : std::as_const(m_state))
    link->stop();
  // Attempts still under way are dropped too, so none is recorded later.
  const QHash<QString, std::shared_ptr<AliveMonitor>> attempts = std::exchange(m_connecting, {});
  for (const std::shared_ptr<AliveMonitor> &attempt : attempts)
    attempt->stop();
}
