#include "ssdp/loop_discovery.h"

#include "config/api_route.h"
#include "config/utils.h"
#include "net/http_client.h"
#include "utils/logger.h"

#include <QDateTime>
#include <QPointer>
#include <QTimer>

namespace {
std::optional<QString> &sharedLocalRealIp() {
  static std::optional<QString> address;
  return address;
}
} // namespace

LoopDiscovery::LoopDiscovery(Device local, Callback onFound, LoopDiscoveryTimings timings, QObject *parent)
    : LoopDiscovery(std::move(local),
                    ProvenCallback([onFound = std::move(onFound)](const Device &device, const QByteArray &) {
                      if (onFound)
                        onFound(device);
                    }),
                    timings, parent) {}

LoopDiscovery::LoopDiscovery(Device local, ProvenCallback onFound, LoopDiscoveryTimings timings, QObject *parent)
    : QObject(parent), m_local(std::move(local)), m_onFound(std::move(onFound)), m_timings(timings) {
  m_timings.maxConcurrentProbes = qMax(1, m_timings.maxConcurrentProbes);
  m_timer.setInterval(m_timings.sweepInterval);
  connect(&m_timer, &QTimer::timeout, this, &LoopDiscovery::sweep);
}

LoopDiscovery::~LoopDiscovery() = default;

std::optional<QString> LoopDiscovery::localRealIp() { return sharedLocalRealIp(); }

void LoopDiscovery::setLocalRealIp(std::optional<QString> address) { sharedLocalRealIp() = std::move(address); }

void LoopDiscovery::start() {
  _checkLocalRealIp();
  sweep();
  m_timer.start();
}

void LoopDiscovery::dispose() {
  ++m_sweep;
  // Where the previous sweep was cut short, this one begins with the address
  // it never reached, so with many blocks every address still gets its turn.
  const QString resumeAt = m_nextProbe < m_waiting.size() ? m_waiting[m_nextProbe] : QString();
  m_waiting.clear();
  m_nextProbe = 0;
  m_inFlight = 0;
  if (m_client)
    m_client->close();
  m_client.reset();
  m_timer.stop();
}

void LoopDiscovery::_checkLocalRealIp() {
  const std::optional<QString> old = localRealIp();
  if (!old)
    return;
  logger.info(QStringLiteral("loop discovery checkLocalRealIp oldRealIP: ") + *old + QStringLiteral(", newIPs: [") +
              m_local.ip.join(QStringLiteral(", ")) + QLatin1Char(']'));
  if (m_local.ip.isEmpty())
    return;
  for (const QString &address : std::as_const(m_local.ip)) {
    if (subNetMask(address) == subNetMask(*old)) {
      setLocalRealIp(address);
      logger.info(QStringLiteral("loop discovery checkLocalRealIp result: ") + address);
      return;
    }
  }
  setLocalRealIp(std::nullopt);
  logger.info(QStringLiteral("loop discovery localRealIp reset"));
}

QStringList LoopDiscovery::sweepTargets(const QStringList &baseAddresses) {
  QStringList targets;
  for (const QString &base : baseAddresses) {
    const QString prefix = subNetMask(base);
    for (int i = 0; i <= 255; ++i) {
      const QString candidate = prefix + QLatin1Char('.') + QString::number(i);
      if (candidate != base)
        targets.append(candidate);
    }
  }
  return targets;
}

QStringList LoopDiscovery::sweepOrder(const QStringList &baseAddresses) {
  QList<QStringList> blocks;
  for (const QString &base : baseAddresses)
    blocks.append(sweepTargets({base}));
  QStringList order;
  for (qsizetype i = 0; i < 256; ++i) {
    for (const QStringList &block : std::as_const(blocks)) {
      if (i < block.size())
        order.append(block[i]);
    }
  }
  return order;
}

void LoopDiscovery::sweep() {
  // A sweep never waits for the previous one: its requests are aborted and
  // what it had not started yet is dropped.
  ++m_sweep;
  // Where the previous sweep was cut short, this one begins with the address
  // it never reached, so with many blocks every address still gets its turn.
  const QString resumeAt = m_nextProbe < m_waiting.size() ? m_waiting[m_nextProbe] : QString();
  m_waiting.clear();
  m_nextProbe = 0;
  m_inFlight = 0;
  if (m_client)
    m_client->close();
  m_client = std::make_unique<HttpClient>(ClientConfig::discovery());
  if (m_local.token.isEmpty() || m_local.name.isEmpty())
    return;
  const QStringList bases = localRealIp() ? QStringList{*localRealIp()} : m_local.ip;
  m_waiting = sweepOrder(bases);
  if (const qsizetype start = resumeAt.isEmpty() ? -1 : m_waiting.indexOf(resumeAt); start > 0)
    m_waiting = m_waiting.mid(start) + m_waiting.first(start);
  startProbes();
}

void LoopDiscovery::startProbes() {
  // Each probe holds a socket for up to its connect time-out.
  while (m_inFlight < m_timings.maxConcurrentProbes && m_nextProbe < m_waiting.size()) {
    ++m_inFlight;
    _discovery(m_waiting[m_nextProbe++]);
  }
  if (m_nextProbe >= m_waiting.size()) {
    m_waiting.clear();
    m_nextProbe = 0;
  }
}

QCoro::Task<> LoopDiscovery::_discovery(QString candidate) {
  QPointer<LoopDiscovery> self(this);
  QPointer<HttpClient> client(m_client.get());
  const quint64 sweep = m_sweep;
  // Whichever way the probe ends, its place goes to the next address.
  struct Done {
    QPointer<LoopDiscovery> owner;
    quint64 sweep;
    ~Done() {
      if (owner && owner->m_sweep == sweep) {
        --owner->m_inFlight;
        QTimer::singleShot(0, owner, [loop = owner, sweep = sweep] {
          if (loop && loop->m_sweep == sweep)
            loop->startProbes();
        });
      }
    }
  } done{self, sweep};
  HttpRequestOptions options;
  options.json = m_local.toJson();
  try {
    const ClientResponse response =
        co_await client->post(target(ApiRoute::device, candidate, m_timings.probePort), std::move(options));
    if (!self || response.status != 200 || !response.json || !response.json->is_object())
      co_return;
    const Device peer = Device::fromJson(*response.json)
                            .copyWith({.aliveDuration = QDateTime::currentMSecsSinceEpoch(), .realIp = candidate});
    m_onFound(peer, response.certificateSha256);
    if (!localRealIp()) {
      for (const QString &address : std::as_const(m_local.ip)) {
        if (subNetMask(address) == subNetMask(candidate)) {
          setLocalRealIp(address);
          logger.info(QStringLiteral("loop discovery localRealIp ") + address);
          break;
        }
      }
    }
  } catch (...) {
    // Refused, timed out, aborted by the next sweep or not one of ours: silent.
  }
}
