#include "provider/ssdp_notifier.h"

#include "config/api_route.h"
#include "config/utils.h"
#include "net/client_error.h"
#include "net/http_client.h"
#include "provider/device_identity.h"
#include "provider/device_info_notifier.h"
#include "provider/sleep_notifier.h"
#include "ssdp/discovery.h"
#include "utils/logger.h"

#include <QDateTime>
#include <QPointer>

#include <algorithm>

namespace {

// Characters of a token a log line shows: enough to tell peers apart.
constexpr qsizetype kLoggedTokenLength = 8;

bool hasRealIp(const Device &device) { return device.realIp && !device.realIp->isEmpty(); }

QString shortToken(const QString &token) {
  return token.size() <= kLoggedTokenLength ? token : token.left(kLoggedTokenLength) + QStringLiteral("…");
}

// The address a claim is known by in messages: the one it proved, or its first.
QString claimant(const Device &device) {
  if (hasRealIp(device))
    return *device.realIp;
  return device.ip.isEmpty() ? QString() : device.ip.first();
}

bool shareAnAddress(const QStringList &a, const QStringList &b) {
  return std::any_of(a.begin(), a.end(), [&b](const QString &address) { return b.contains(address); });
}

} // namespace

SSDPNotifier::SSDPNotifier(DeviceInfoNotifier &deviceInfo, HttpClient &probeClient, SSDPNotifierOptions options,
                           QObject *parent)
    : QObject(parent), m_deviceInfo(deviceInfo), m_probeClient(probeClient), m_options(std::move(options)) {
  if (m_options.identity) {
    m_identity = m_options.identity;
  } else {
    m_ownIdentity = std::make_unique<DeviceIdentity>();
    m_identity = m_ownIdentity.get();
  }
  if (!m_options.now)
    m_options.now = [] { return QDateTime::currentMSecsSinceEpoch(); };
  m_options.maxPeers = qMax(1, m_options.maxPeers);
  m_options.maxConcurrentChecks = qMax(1, m_options.maxConcurrentChecks);
  m_checkAliveTimer.setInterval(m_options.checkAliveInterval);
  connect(&m_checkAliveTimer, &QTimer::timeout, this, &SSDPNotifier::checkAlive);
  m_mergeTimer.setSingleShot(true);
  m_mergeTimer.setInterval(m_options.mergeInterval);
  connect(&m_mergeTimer, &QTimer::timeout, this, &SSDPNotifier::mergeHeard);
  if (m_options.sleep)
    connect(m_options.sleep, &SleepNotifier::changed, this, &SSDPNotifier::onSleepChanged);
}

SSDPNotifier::~SSDPNotifier() = default;

void SSDPNotifier::onSleepChanged(bool sleeping) {
  if (sleeping) {
    stop();
    m_heard.clear();
    m_heardIndex.clear();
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
  m_subscriptions.append(
      connect(m_discovery.get(), &Discovery::found, this,
              [this](const Device &device, const QByteArray &certificate) { onHeard(device, certificate); }));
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
    m_subscriptions.append(
        connect(m_announcer.get(), &SSDP::clients, this, [this](const Device &device) { onHeard(device); }));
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

void SSDPNotifier::publish(QList<Device> devices, bool tokensChanged) {
  m_state = std::move(devices);
  if (tokensChanged) {
    m_index.clear();
    m_index.reserve(m_state.size());
    for (qsizetype i = 0; i < m_state.size(); ++i)
      m_index.insert(m_state[i].token, i);
    // What was known about a peer leaves with it: a later claim of its token
    // starts afresh.
    m_identity->keepProofs([this](const QString &token) { return m_index.contains(token); });
    m_claims.removeIf([this](QHash<QString, QStringList>::iterator it) { return !m_index.contains(it.key()); });
    m_refusalsLogged.removeIf(
        [this](QHash<QString, QSet<QString>>::iterator it) { return !m_index.contains(it.key()); });
    m_queuedChecks.removeIf([this](const QString &token) { return !m_index.contains(token); });
    m_recheck.removeIf([this](const QString &token) { return !m_index.contains(token); });
    if (m_state.size() < m_options.maxPeers)
      m_full = false;
  }
  Q_EMIT changed(m_state);
}

void SSDPNotifier::commit(Change change) {
  if (change.removedCount > 0) {
    QList<Device> kept;
    kept.reserve(change.devices.size());
    for (qsizetype i = 0; i < change.devices.size(); ++i) {
      if (!change.removed[i])
        kept.append(std::move(change.devices[i]));
    }
    change.devices = std::move(kept);
    change.tokensChanged = true;
  }
  publish(std::move(change.devices), change.tokensChanged);
  for (const QString &token : std::as_const(change.checks))
    queueCheck(token);
}

void SSDPNotifier::confirm(const QString &token, const QString &address, const QByteArray &certificate) {
  switch (m_identity->prove(token, address, certificate)) {
  case DeviceIdentity::ProofChange::added:
    logger.info(QStringLiteral("ssdp peer ") + shortToken(token) + QStringLiteral(" confirmed at ") + address);
    break;
  case DeviceIdentity::ProofChange::newCertificate:
    // The confirmed address answered with a new certificate: the peer
    // restarted there. Refusing it would shut the peer out for as long as
    // it keeps announcing.
    logger.info(QStringLiteral("ssdp peer ") + shortToken(token) + QStringLiteral(" at ") + address +
                QStringLiteral(" presents a new certificate"));
    break;
  case DeviceIdentity::ProofChange::same:
    break;
  }
  m_claims.remove(token);
  m_queuedChecks.remove(token);
}

void SSDPNotifier::refuse(const QString &token, const QString &claimantAddress, const QString &confirmedAt) {
  QSet<QString> &logged = m_refusalsLogged[token];
  // Once per claimant, and only a few: a host repeating its claim must not
  // fill the log.
  if (logged.contains(claimantAddress) || logged.size() >= kMaxClaimants)
    return;
  logged.insert(claimantAddress);
  logger.info(QStringLiteral("ssdp peer ") + shortToken(token) + QStringLiteral(" claimed from ") +
              (claimantAddress.isEmpty() ? QStringLiteral("no address") : claimantAddress) +
              QStringLiteral(", refused: confirmed at ") + confirmedAt);
}

void SSDPNotifier::recordClaims(const QString &token, const QString &first, const QString &second) {
  QStringList &claims = m_claims[token];
  for (const QString &address : {first, second}) {
    if (!address.isEmpty() && !claims.contains(address) && claims.size() < kMaxClaimants)
      claims.append(address);
  }
}

bool SSDPNotifier::isConfirmed(const QString &token) const { return m_identity->isProven(token); }

QByteArray SSDPNotifier::certificateFingerprint(const QString &token) const { return m_identity->pinFor(token); }

QStringList SSDPNotifier::conflictingClaims(const QString &token) const {
  if (isConfirmed(token))
    return {};
  const QStringList claims = m_claims.value(token);
  return claims.size() >= 2 ? claims : QStringList();
}

bool SSDPNotifier::makeRoom(Change &change) {
  // The unconfirmed peer heard least recently gives way; confirmed peers
  // are never pushed out by newcomers.
  qsizetype victim = -1;
  for (qsizetype i = 0; i < change.devices.size(); ++i) {
    if (change.removed[i] || isConfirmed(change.devices[i].token))
      continue;
    if (victim < 0 || change.devices[i].aliveDuration.value_or(0) < change.devices[victim].aliveDuration.value_or(0))
      victim = i;
  }
  if (!m_full) {
    m_full = true;
    logger.info(QStringLiteral("ssdp peer list full (") + QString::number(m_options.maxPeers) +
                QStringLiteral(" peers)"));
  }
  if (victim < 0)
    return false;
  const QString token = change.devices[victim].token;
  change.removed[victim] = true;
  ++change.removedCount;
  m_index.remove(token);
  m_identity->dropProof(token);
  m_claims.remove(token);
  m_queuedChecks.remove(token);
  change.tokensChanged = true;
  return true;
}

void SSDPNotifier::merge(Change &change, const Device &device, const QByteArray &certificate) {
  Device next = device.copyWith({.aliveDuration = m_options.now(), .cacheControl = kCacheControl});
  if (next.token == m_deviceInfo.state().token) {
    logger.info(QStringLiteral("ssdp _updateDevice local device, not update"));
    return;
  }
  // A claim with an address is one that reached us from there (the device
  // route) or answered us from there (a probe, an address check).
  const bool proving = hasRealIp(next);
  const qsizetype index = indexOf(next.token);
  const std::optional<AddressProof> proof = m_identity->proof(next.token);

  if (index >= 0 && proof) {
    const QString confirmedAt = proof->address;
    // The confirmed host may speak from another of its addresses; it still
    // lists the confirmed one. Only an answer from the confirmed address
    // itself says which certificate is the peer's.
    const bool atConfirmed = proving && *next.realIp == confirmedAt;
    if (!atConfirmed && !next.ip.contains(confirmedAt)) {
      refuse(next.token, claimant(next), confirmedAt);
      return;
    }
    if (atConfirmed)
      confirm(next.token, confirmedAt, certificate);
    next.realIp = confirmedAt;
    change.devices[index] = std::move(next);
    return;
  }

  if (index >= 0) {
    const Device &entry = change.devices[index];
    if (!proving) {
      if (!entry.ip.isEmpty() && !next.ip.isEmpty() && !shareAnAddress(entry.ip, next.ip))
        recordClaims(next.token, claimant(entry), claimant(next));
      next.realIp = entry.realIp;
      if (!hasRealIp(next) && next.ip.size() == 1)
        next.realIp = next.ip.first(); // taken as it is; the check still asks it
      change.checks.append(next.token);
    } else {
      confirm(next.token, *next.realIp, certificate);
    }
    change.devices[index] = std::move(next);
    return;
  }

  if (change.devices.size() - change.removedCount >= m_options.maxPeers && !makeRoom(change))
    return; // every place is held by a confirmed peer
  if (!proving && next.ip.size() == 1)
    next.realIp = next.ip.first(); // taken as it is; the check still asks it
  const QString token = next.token;
  m_index.insert(token, change.devices.size());
  change.devices.append(std::move(next));
  change.removed.append(false);
  change.tokensChanged = true;
  if (proving)
    confirm(token, *change.devices.last().realIp, certificate);
  else
    change.checks.append(token);
}

void SSDPNotifier::updateDevice(const Device &device) {
  Change change{m_state, QList<bool>(m_state.size(), false)};
  merge(change, device, {});
  commit(std::move(change));
}

void SSDPNotifier::updateDeviceWithRequest(const Device &device) {
  updateDevice(device.copyWith({.aliveDuration = m_options.now(), .cacheControl = kCacheControl}));
}

void SSDPNotifier::updateProvenDevice(const Device &device, const QByteArray &certificateSha256) {
  if (!hasRealIp(device))
    return updateDevice(device);
  Change change{m_state, QList<bool>(m_state.size(), false)};
  merge(change, device, certificateSha256);
  commit(std::move(change));
}

void SSDPNotifier::onHeard(const Device &device, const QByteArray &certificate) {
  // Within one merge, a host's latest news of a token replaces what it said
  // before; what different hosts say is merged in the order heard, so that
  // the first to prove a token keeps it and rival claims are seen.
  const QString key =
      device.token + QLatin1Char('\n') + claimant(device) + (hasRealIp(device) ? QStringLiteral("\n!") : QString());
  const auto known = m_heardIndex.constFind(key);
  if (known != m_heardIndex.constEnd()) {
    m_heard[*known] = {device, certificate};
  } else if (m_heard.size() < m_options.maxPeers || hasRealIp(device)) {
    // A peer that answered a probe always gets in: a sweep finds few.
    m_heardIndex.insert(key, m_heard.size());
    m_heard.append({device, certificate});
  } // beyond that a flood is under way; a real peer announces again
  if (!m_mergeTimer.isActive())
    m_mergeTimer.start();
}

void SSDPNotifier::mergeHeard() {
  const QList<Heard> heard = std::exchange(m_heard, {});
  m_heardIndex.clear();
  if (heard.isEmpty())
    return;
  Change change{m_state, QList<bool>(m_state.size(), false)};
  for (const Heard &one : heard)
    merge(change, one.device, one.certificate);
  commit(std::move(change));
}

void SSDPNotifier::updateDeviceRealIp(const Device &device, const QString &address) {
  const Device next = device.copyWith({.realIp = address});
  const qsizetype index = indexOf(next.token);
  const std::optional<AddressProof> proof = m_identity->proof(next.token);
  if (proof && proof->address != address) {
    refuse(next.token, address, proof->address);
  } else if (index >= 0) {
    QList<Device> devices = m_state;
    devices[index] = next;
    publish(std::move(devices), false);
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

bool SSDPNotifier::isOwnServer(const QString &address, int port) const {
  const Device local = m_deviceInfo.state();
  return port == local.port && local.ip.contains(address);
}

void SSDPNotifier::queueCheck(const QString &token) {
  if (m_checking.contains(token)) {
    // The running check may have asked an older claim: once more after it.
    m_recheck.insert(token);
    return;
  }
  if (m_queuedChecks.contains(token))
    return; // it reads the entry when it runs, so it sees this claim too
  m_queuedChecks.insert(token);
  m_checkOrder.push_back(token);
  pumpChecks();
}

void SSDPNotifier::pumpChecks() {
  while (m_checking.size() < m_options.maxConcurrentChecks && !m_checkOrder.empty()) {
    const QString token = m_checkOrder.front();
    m_checkOrder.pop_front();
    // Dropped meanwhile: the peer left or was confirmed.
    if (!m_queuedChecks.remove(token))
      continue;
    const qsizetype index = indexOf(token);
    if (index < 0 || isConfirmed(token))
      continue;
    runCheck(m_state[index]);
  }
  // Dropped entries stay behind in the order until reached; keep it small.
  if (m_checkOrder.size() > 4 * size_t(m_queuedChecks.size()) + 64) {
    std::deque<QString> kept;
    QSet<QString> seen;
    for (const QString &token : m_checkOrder) {
      if (m_queuedChecks.contains(token) && !seen.contains(token)) {
        seen.insert(token);
        kept.push_back(token);
      }
    }
    m_checkOrder = std::move(kept);
  }
}

QCoro::Task<> SSDPNotifier::runCheck(Device device) {
  const QString token = device.token;
  m_checking.insert(token);
  QPointer<SSDPNotifier> self(this);
  co_await _checkDeviceRealIp(std::move(device));
  if (!self)
    co_return;
  m_checking.remove(token);
  if (m_recheck.remove(token) && indexOf(token) >= 0 && !isConfirmed(token)) {
    m_queuedChecks.insert(token);
    m_checkOrder.push_back(token);
  }
  pumpChecks();
}

void SSDPNotifier::settleCheck(const Device &checked) {
  const qsizetype index = indexOf(checked.token);
  if (index < 0 || isConfirmed(checked.token))
    return;
  const Device &entry = m_state[index];
  // Another claim took the entry while the check ran; its own check follows.
  if (entry.ip != checked.ip || entry.realIp == checked.realIp || !hasRealIp(checked))
    return;
  QList<Device> devices = m_state;
  devices[index].realIp = checked.realIp;
  publish(std::move(devices), false);
}

QCoro::Task<> SSDPNotifier::_checkDeviceRealIp(Device device) {
  QPointer<SSDPNotifier> self(this);
  const Device local = m_deviceInfo.state();
  QStringList localBlocks;
  for (const QString &address : local.ip)
    localBlocks.append(subNetMask(address));

  // Only addresses on our own networks are asked, never our own server, and
  // only a few: an announcement may list anything.
  QStringList candidates;
  for (const QString &address : std::as_const(device.ip)) {
    if (candidates.size() >= kMaxCheckCandidates)
      break;
    if (localBlocks.contains(subNetMask(address)) && !isOwnServer(address, device.port))
      candidates.append(address);
  }

  if (device.ip.size() < 2) {
    // One address is taken as it is; asking it still confirms the peer.
    if (device.ip.size() == 1) {
      device.realIp = device.ip.first();
      settleCheck(device);
    }
    if (candidates.isEmpty() || isConfirmed(device.token))
      co_return;
  }
  logger.info(QStringLiteral("ssdp state checkDeviceRealIp: request [") + candidates.join(QStringLiteral(", ")) +
              QLatin1Char(']'));

  HttpClient &client = m_probeClient;
  std::optional<QString> answered;
  QByteArray certificate;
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
      // An address that answers as another peer does not confirm this one.
      const auto token = response.json->find("token");
      if (token == response.json->end() || !token->is_string() || fromStd(token->get<std::string>()) != device.token) {
        logger.info(QStringLiteral("ssdp state checkDeviceRealIp: ") + candidate +
                    QStringLiteral(" answers as another device"));
        continue;
      }
      logger.info(QStringLiteral("ssdp state checkDeviceRealIp: info success IP：") + candidate +
                  QStringLiteral(" info:") + QString::fromUtf8(response.body));
      answered = candidate;
      certificate = response.certificateSha256;
      break;
    } catch (const ClientError &error) {
      if (!self)
        co_return;
      logger.info(QStringLiteral("ssdp state checkDeviceRealIp: info --> ") + error.toString());
    } catch (...) {
      co_return;
    }
  }

  if (!self)
    co_return;
  if (!answered)
    co_return; // nothing confirmed: the entry keeps what it has
  if (indexOf(device.token) < 0)
    co_return; // gone meanwhile
  device.realIp = *answered;
  updateProvenDevice(device, certificate);
}
