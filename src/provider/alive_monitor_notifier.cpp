#include "provider/alive_monitor_notifier.h"

#include "config/api_route.h"
#include "net/client_error.h"
#include "net/http_client.h"
#include "provider/ssdp_notifier.h"
#include "utils/logger.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace {

bool hasRealIp(const Device &device) { return device.realIp && !device.realIp->isEmpty(); }

} // namespace

AliveMonitorNotifier::AliveMonitorNotifier(SSDPNotifier &registry, HttpClient &probeClient, quint16 port,
                                           QObject *parent, AliveMonitorLimits limits)
    : QObject(parent), m_registry(registry), m_probeClient(probeClient), m_port(port), m_limits(limits) {
  m_limits.maxConnecting = qMax(1, m_limits.maxConnecting);
  m_limits.maxLinks = qMax(1, m_limits.maxLinks);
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
  // By token and by address, so that one change costs time in proportion
  // to the list, however long it is.
  QHash<QString, const Device *> before;
  before.reserve(previous.size());
  for (const Device &device : previous)
    before.insert(device.token, &device);
  QHash<QString, int> wanted;
  for (const Device &device : devices) {
    if (hasRealIp(device))
      ++wanted[*device.realIp];
  }
  // Addresses that no entry has any more go first (the entry left, or moved
  // to another address), so that an address handed to another entry in the
  // same change gets a fresh link.
  const QHash<QString, int> had = std::exchange(m_wanted, std::move(wanted));
  for (auto it = had.cbegin(); it != had.cend(); ++it) {
    const QString &address = it.key();
    if (!m_wanted.contains(address) &&
        (m_state.contains(address) || m_connecting.contains(address) || m_waitingSet.contains(address)))
      removeMonitor(address);
  }
  for (const Device &device : devices) {
    const Device *old = before.value(device.token);
    if (old && *old == device)
      continue;
    if (hasRealIp(device))
      monitor(*device.realIp);
  }
}

bool AliveMonitorNotifier::hasRoom() const {
  return m_connecting.size() < m_limits.maxConnecting && m_connecting.size() + m_state.size() < m_limits.maxLinks;
}

void AliveMonitorNotifier::pumpWaiting() {
  while (hasRoom() && !m_waiting.empty()) {
    const QString address = m_waiting.front();
    m_waiting.pop_front();
    // Dropped while waiting, or no entry has the address any more.
    if (!m_waitingSet.remove(address) || !m_wanted.contains(address))
      continue;
    monitor(address);
  }
  if (m_waiting.size() > 4 * size_t(m_waitingSet.size()) + 64) {
    std::deque<QString> kept;
    for (const QString &address : m_waiting) {
      if (m_waitingSet.contains(address) && std::find(kept.begin(), kept.end(), address) == kept.end())
        kept.push_back(address);
    }
    m_waiting = std::move(kept);
  }
}

QCoro::Task<> AliveMonitorNotifier::monitor(QString address) {
  // Every announcement replaces the entry, so several changes of one peer
  // can arrive while its link is still being made: one link per address.
  if (m_state.contains(address) || m_connecting.contains(address))
    co_return;
  if (!hasRoom()) {
    // A flood of peers must not open a connection each: the address waits
    // its turn, once.
    if (!m_waitingSet.contains(address)) {
      m_waitingSet.insert(address);
      m_waiting.push_back(address);
    }
    co_return;
  }
  m_waitingSet.remove(address);
  QPointer<AliveMonitorNotifier> self(this);
  logger.info(QStringLiteral("alive monitor ") + address);
  auto link = std::make_shared<AliveMonitor>(
      address, m_port,
      [self](QString leaving) {
        if (self)
          self->onTargetLeave(std::move(leaving));
      },
      nullptr, m_limits.connectTimeout);
  m_connecting.insert(address, link);
  const bool connected = co_await link->start();
  if (!self)
    co_return; // the link closes as it goes
  // Whatever came of it, the place is free for the next one in turn.
  QTimer::singleShot(0, this, &AliveMonitorNotifier::pumpWaiting);
  const bool current = m_connecting.value(address) == link;
  if (current)
    m_connecting.remove(address);
  if (!connected) {
    // A peer that departed moments ago and was listed again by its own late
    // news has nothing left to end a link: ask it once more. Otherwise a
    // later change of the registry tries again.
    if (current && m_wanted.contains(address) && departedRecently(address))
      co_await confirmOrDrop(address);
    co_return;
  }
  m_departed.remove(address);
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
  m_waitingSet.remove(address);
  if (const std::shared_ptr<AliveMonitor> attempt = m_connecting.take(address)) {
    attempt->stop();
    QTimer::singleShot(0, this, &AliveMonitorNotifier::pumpWaiting);
  }
  if (!m_state.contains(address))
    return;
  Monitors next = m_state;
  const std::shared_ptr<AliveMonitor> link = next.take(address);
  link->stop();
  publish(std::move(next));
  QTimer::singleShot(0, this, &AliveMonitorNotifier::pumpWaiting);
}

QCoro::Task<> AliveMonitorNotifier::onTargetLeave(QString address) {
  QPointer<AliveMonitorNotifier> self(this);
  logger.info(QStringLiteral("alive monitor leave ") + address);
  removeMonitor(address);
  const bool there = co_await confirmOrDrop(address);
  if (self && there)
    co_await monitor(address);
}

QCoro::Task<bool> AliveMonitorNotifier::confirmOrDrop(QString address) {
  QPointer<AliveMonitorNotifier> self(this);
  std::optional<Device> entry;
  for (const Device &device : m_registry.state()) {
    if (device.realIp == address) {
      entry = device;
      break;
    }
  }
  if (!entry)
    co_return false;
  const bool gone = co_await _checkDeviceOnline(*entry);
  if (!self)
    co_return false;
  if (!gone) {
    m_departed.remove(address);
    co_return true;
  }
  // Only listed addresses get here; beyond the bound a departure simply is
  // not remembered, as before there was any memory.
  m_departed.removeIf([](const QHash<QString, QDeadlineTimer>::iterator &it) { return it.value().hasExpired(); });
  if (m_departed.size() < m_limits.maxLinks || m_departed.contains(address))
    m_departed.insert(address, QDeadlineTimer(m_limits.departureMemory));
  m_registry.offlineWithRealIp(address);
  co_return false;
}

bool AliveMonitorNotifier::departedRecently(const QString &address) {
  const auto it = m_departed.find(address);
  if (it == m_departed.end())
    return false;
  if (!it->hasExpired())
    return true;
  m_departed.erase(it);
  return false;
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
  // Attempts still under way, or waiting, are dropped too, so none is recorded later.
  m_waitingSet.clear();
  m_waiting.clear();
  const QHash<QString, std::shared_ptr<AliveMonitor>> attempts = std::exchange(m_connecting, {});
  for (const std::shared_ptr<AliveMonitor> &attempt : attempts)
    attempt->stop();
}
