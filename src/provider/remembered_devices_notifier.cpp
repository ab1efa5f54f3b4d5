/*
 * Keeps a list of addresses in the preferences and asks each for its info over HTTP, by timer and
 * when one is added. A round reloads the list, then asks the addresses side by side: each is
 * resolved to IPv4 and its ports are tried in turn. An answer goes to the registry first; only if
 * the registry then lists the token at that address does it enter m_answering, the map behind
 * addressOf. The member coroutines hold a QPointer to the notifier and test it after waiting,
 * because it may be destroyed meanwhile.
 */
#include "provider/remembered_devices_notifier.h"

#include "config/api_route.h"
#include "config/preferences_store.h"
#include "config/utils.h"
#include "model/info_dto.h"
#include "net/client_error.h"
#include "net/http_client.h"
#include "provider/device_info_notifier.h"
#include "provider/sleep_notifier.h"
#include "provider/ssdp_notifier.h"
#include "utils/logger.h"

#include <QCoroSignal>
#include <QHostAddress>
#include <QHostInfo>
#include <QPointer>
#include <QSet>

#include <memory>

namespace {

// What is taken from an info answer; anything longer is not a device of ours.
constexpr qsizetype kMaxTokenLength = 128;
constexpr qsizetype kMaxNameLength = 256;
// A stored list longer than this is not ours to read.
constexpr qsizetype kMaxStoredBytes = 64 * 1024;

bool isIPv4Literal(const QString &host) {
  QHostAddress address;
  // An IPv6 literal such as "::1" parses as well, so the protocol has to be checked too.
  return address.setAddress(host) && address.protocol() == QAbstractSocket::IPv4Protocol;
}

// Reports a host name lookup; the resolver answers on another thread.
class HostLookup final : public QObject {
  Q_OBJECT
public:
  bool done = false;
  QString address;

  // Takes the first IPv4 candidate. A failed lookup, or one with only IPv6 results, leaves address
  // empty, which resolveIPv4 turns into nullopt.
  void finish(const QHostInfo &info) {
    for (const QHostAddress &candidate : info.addresses()) {
      if (candidate.protocol() == QAbstractSocket::IPv4Protocol) {
        address = candidate.toString();
        break;
      }
    }
    done = true;
    Q_EMIT finished();
  }

Q_SIGNALS:
  void finished();
};

// The IPv4 address `host` stands for; none when it has none.
QCoro::Task<std::optional<QString>> resolveIPv4(QString host) {
  if (isIPv4Literal(host))
    co_return host;
  // The lookup lives in the coroutine frame and is the callback's context object, so a result that
  // comes after the frame is gone is not delivered to it.
  auto lookup = std::make_unique<HostLookup>();
  HostLookup *waiting = lookup.get();
  QHostInfo::lookupHost(host, waiting, [waiting](const QHostInfo &info) { waiting->finish(info); });
  // Had the result already come, finished would have been emitted before anyone waited for it, and
  // the wait would never end.
  if (!lookup->done)
    co_await qCoro(waiting, &HostLookup::finished);
  const QString address = lookup->address;
  if (address.isEmpty())
    co_return std::nullopt;
  co_return address;
}

} // namespace

RememberedDevicesNotifier::RememberedDevicesNotifier(std::function<PreferencesStore &()> preferences,
                                                     SSDPNotifier &registry, DeviceInfoNotifier &deviceInfo,
                                                     HttpClient &probeClient, RememberedDevicesOptions options,
                                                     QObject *parent)
    : QObject(parent), m_preferences(std::move(preferences)), m_registry(registry), m_deviceInfo(deviceInfo),
      m_probeClient(probeClient), m_options(std::move(options)) {
  if (m_options.ports.isEmpty()) {
    // The last port is included in the range.
    for (int port = Utils::kDefaultServerPort; port <= DeviceInfoNotifier::lastServerPort(); ++port)
      m_options.ports.append(port);
  }
  m_timer.setInterval(m_options.askInterval);
  connect(&m_timer, &QTimer::timeout, this, &RememberedDevicesNotifier::askAll);
  // Asleep, no round would ask anything: the timer stops rather than wake
  // the process for nothing.
  if (m_options.sleep) {
    connect(m_options.sleep, &SleepNotifier::changed, this, [this](bool sleeping) {
      // Before start or after stop, waking must not set the timer going.
      if (!m_started)
        return;
      if (sleeping) {
        m_timer.stop();
      } else {
        m_timer.start();
        // The timer first fires a whole interval after its start, so waking asks once directly.
        askAll();
      }
    });
  }
  // Devices that leave the registry (silence, the liveness link) no longer
  // answer at their address.
  connect(&m_registry, &SSDPNotifier::changed, this, [this](const QList<Device> &devices) {
    QSet<QString> listed;
    for (const Device &device : devices)
      listed.insert(device.token);
    // removeIf returns how many entries it took out, so changed is emitted only if a device really
    // went.
    if (m_answering.removeIf([&listed](QHash<QString, QString>::iterator it) { return !listed.contains(it.key()); }))
      Q_EMIT changed();
  });
}

RememberedDevicesNotifier::~RememberedDevicesNotifier() = default;

QString RememberedDevicesNotifier::normalized(const QString &text, QString *error) {
  const std::optional<HostPort> where = parseHostPort(text, error);
  if (!where)
    return {};
  const QString host = where->host.toLower();
  // The colon is kept only if the text had one; add, askOne and forget later read it as "this port
  // only". "NAS" becomes "nas", "NAS:8080" becomes "nas:8080".
  return text.contains(QLatin1Char(':')) ? QStringLiteral("%1:%2").arg(host).arg(where->port) : host;
}

// Normalizes before comparing, so "NAS" and "nas" are stored once. Only accepted entries count
// towards kMaxEntries, and an empty list is written as "[]".
QString RememberedDevicesNotifier::toStored(const QStringList &addresses) {
  ordered_json list = ordered_json::array();
  QStringList seen;
  for (const QString &address : addresses) {
    const QString entry = normalized(address);
    if (entry.isEmpty() || seen.contains(entry))
      continue;
    seen.append(entry);
    list.push_back(toStd(entry));
    if (seen.size() >= kMaxEntries)
      break;
  }
  return fromStd(list.dump());
}

QStringList RememberedDevicesNotifier::fromStored(const QString &stored) {
  if (stored.isEmpty())
    return {};
  if (stored.size() > kMaxStoredBytes) {
    logger.warning(QStringLiteral("Preferences: the remembered devices are too long to read; none is used"));
    return {};
  }
  // With exceptions turned off, malformed text gives a discarded value, which is not an array and
  // so ends in the branch below.
  const ordered_json list = ordered_json::parse(toStd(stored), nullptr, false);
  if (!list.is_array()) {
    logger.warning(QStringLiteral("Preferences: the remembered devices are not a list; none is used"));
    return {};
  }
  QStringList addresses;
  int dropped = 0;
  for (const ordered_json &item : list) {
    // An item that is not a string becomes an empty entry and is counted as dropped like a bad
    // address.
    const QString entry = item.is_string() ? normalized(fromStd(item.get<std::string>())) : QString();
    if (entry.isEmpty()) {
      ++dropped;
      continue;
    }
    if (addresses.size() >= kMaxEntries)
      break;
    if (!addresses.contains(entry))
      addresses.append(entry);
  }
  if (dropped > 0)
    logger.warning(QStringLiteral("Preferences: %1 remembered devices are not addresses; left out").arg(dropped));
  return addresses;
}

void RememberedDevicesNotifier::load() {
  m_preferences().reload();
  const QString stored = m_preferences().getString(QLatin1String(kPreferencesKey));
  // Read (and complained about) once per change of the file, not every round.
  if (m_loaded && stored == m_lastStored)
    return;
  m_loaded = true;
  m_lastStored = stored;
  // The text may differ while the addresses are the same, so the parsed lists are compared before
  // anything is announced.
  const QStringList addresses = fromStored(stored);
  if (addresses == m_state)
    return;
  m_state = addresses;
  // Keeps the rule that m_answering points only at remembered addresses after a reload; the
  // registry itself is not touched here.
  m_answering.removeIf([this](QHash<QString, QString>::iterator it) { return !m_state.contains(it.value()); });
  Q_EMIT changed();
}

void RememberedDevicesNotifier::save() {
  // Recorded as last seen, so the next load does not take this notifier's own write for a change.
  m_lastStored = toStored(m_state);
  m_preferences().setString(QLatin1String(kPreferencesKey), m_lastStored);
}

void RememberedDevicesNotifier::start() {
  // Set even while asleep: the sleep handler looks at it on waking to decide whether to start the
  // rounds.
  m_started = true;
  if (m_options.sleep && m_options.sleep->state())
    return;
  m_timer.start();
  askAll();
}

void RememberedDevicesNotifier::stop() {
  m_started = false;
  // Only further rounds are stopped; requests already under way finish and still record their
  // answers.
  m_timer.stop();
}

void RememberedDevicesNotifier::askAll() {
  if (m_options.sleep && m_options.sleep->state())
    return;
  // Another instance sharing the preferences may have added or forgotten some.
  load();
  for (const QString &address : std::as_const(m_state)) {
    // askOne is not awaited, so a slow address does not hold up the others. One still being asked
    // from the last round is skipped.
    if (!m_asking.contains(address))
      askOne(address);
  }
}

// An empty token clears the address. With {t1: a}, (a, t2) leaves {t2: a}, the same call again
// changes nothing and emits nothing, and (a, "") leaves the map empty. A token that answers at a
// second address moves there, since insert overwrites.
void RememberedDevicesNotifier::setAnswering(const QString &address, const QString &token) {
  bool change = false;
  // One device per address: a new one there replaces the old.
  change |= m_answering.removeIf(
                [&](QHash<QString, QString>::iterator it) { return it.value() == address && it.key() != token; }) > 0;
  if (!token.isEmpty() && m_answering.value(token) != address) {
    m_answering.insert(token, address);
    change = true;
  }
  if (change)
    Q_EMIT changed();
}

bool RememberedDevicesNotifier::listedAt(const QString &token, const QString &address) const {
  // The registry refuses a token already proved at another address.
  for (const Device &device : m_registry.state()) {
    // The first entry with this token decides; one without a realIp equals no address and gives
    // false.
    if (device.token == token)
      return device.realIp == address;
  }
  return false;
}

QCoro::Task<> RememberedDevicesNotifier::askOne(QString address) {
  QPointer<RememberedDevicesNotifier> self(this);
  const std::optional<HostPort> where = parseHostPort(address, nullptr);
  if (!where)
    co_return;
  // Marked before the wait and cleared right after it, so that rounds in between leave this
  // address alone.
  m_asking.append(address);
  const std::optional<Answer> answer = co_await ask(*where, address.contains(QLatin1Char(':')));
  if (!self)
    co_return;
  m_asking.removeAll(address);
  if (!m_state.contains(address))
    co_return; // forgotten meanwhile
  if (!answer) {
    // No answer: the empty token takes out whichever device was recorded at this address.
    setAnswering(address, {});
    co_return;
  }
  // Must come before listedAt, which reads what the registry made of this answer. If the token is
  // not listed at this address, the address counts as not answering.
  m_registry.updateProvenDevice(answer->device, answer->certificateSha256);
  setAnswering(address, listedAt(answer->device.token, answer->device.realIp.value_or(QString())) ? answer->device.token
                                                                                                  : QString());
}

QCoro::Task<std::optional<RememberedDevicesNotifier::Answer>> RememberedDevicesNotifier::ask(HostPort where,
                                                                                             bool portGiven) {
  QPointer<RememberedDevicesNotifier> self(this);
  const std::optional<QString> resolved = co_await resolveIPv4(where.host);
  if (!self || !resolved)
    co_return std::nullopt;
  const QString address = *resolved;
  const QString ownToken = m_deviceInfo.state().token;
  // Copied into the coroutine, like ownToken, so neither is read from the notifier after a wait.
  // The port in where is ignored unless it was given.
  const QList<int> ports = portGiven ? QList<int>{where.port} : m_options.ports;
  for (const int port : ports) {
    // Our own token goes along, so that this instance's own server refuses (400).
    const QString url = target(ApiRoute::info, address, port,
                               QList<QPair<QString, QString>>{{QStringLiteral("deviceToken"), ownToken}});
    try {
      const ClientResponse response = co_await m_probeClient.get(url);
      if (!self)
        co_return std::nullopt;
      // Something else may be serving this port, so the next one is tried.
      if (response.status != 200 || !response.json || !response.json->is_object())
        continue;
      const InfoDto info = InfoDto::fromJson(*response.json);
      // Limits what a peer can put into the registry, and passes over this instance itself should
      // it answer after all.
      if (info.token.isEmpty() || info.token.size() > kMaxTokenLength || info.name.size() > kMaxNameLength ||
          info.token == ownToken)
        continue;
      Device device = info.toDevice(address, port);
      // The resolved address rather than the host name; listedAt is later given this value to
      // compare.
      device.realIp = address;
      Answer answer{std::move(device), response.certificateSha256};
      co_return answer;
    } catch (const ClientError &error) {
      if (!self)
        co_return std::nullopt;
      // Nothing answers at that address at all: its other ports will not either.
      if (error.kind() == ClientError::Kind::connectTimeout)
        co_return std::nullopt;
    } catch (const std::exception &) {
      if (!self)
        co_return std::nullopt;
      // An answer that is not an info answer: not a Tossly device on that port.
    }
  }
  co_return std::nullopt;
}

QCoro::Task<RememberedDevicesNotifier::AddResult> RememberedDevicesNotifier::add(QString text) {
  QPointer<RememberedDevicesNotifier> self(this);
  QString error;
  const QString address = normalized(text, &error);
  if (address.isEmpty()) {
    // The error text is set only here, so a caller can tell a bad address from one where nothing
    // answered, which returns an empty AddResult.
    AddResult invalid{std::nullopt, error};
    co_return invalid;
  }
  const std::optional<HostPort> where = parseHostPort(address, nullptr);
  const std::optional<Answer> answer = co_await ask(*where, address.contains(QLatin1Char(':')));
  if (!self || !answer) {
    logger.info(QStringLiteral("Remembered devices: no device answers at ") + address);
    co_return AddResult{};
  }
  m_registry.updateProvenDevice(answer->device, answer->certificateSha256);
  // The list may have changed in the preferences during the wait. Without reloading, save would
  // overwrite another instance's additions.
  load();
  if (!m_state.contains(address)) {
    // At 64 entries the first is removed before the append, so the size stays at 64.
    if (m_state.size() >= kMaxEntries)
      m_state.removeFirst(); // the oldest gives way
    m_state.append(address);
    save();
    logger.info(QStringLiteral("Remembered devices: added ") + address);
  }
  setAnswering(address, listedAt(answer->device.token, answer->device.realIp.value_or(QString())) ? answer->device.token
                                                                                                  : QString());
  // Needed besides setAnswering's own signal: when the registry does not list the device here,
  // that call may stay silent although the list has grown.
  Q_EMIT changed();
  AddResult added{answer->device, {}};
  co_return added;
}

bool RememberedDevicesNotifier::forget(const QString &text) {
  // Works on the current stored list, so that save does not undo changes made by another instance.
  load();
  const QString address = normalized(text);
  if (address.isEmpty())
    return false;
  const bool exact = address.contains(QLatin1Char(':'));
  QStringList forgotten;
  for (const QString &entry : std::as_const(m_state)) {
    const QString host = entry.section(QLatin1Char(':'), 0, 0);
    // With "nas", "nas:8080" and "tv" remembered, forgetting "NAS" removes the first two, while
    // "nas:8080" removes only itself.
    if (exact ? entry == address : host == address)
      forgotten.append(entry);
  }
  if (forgotten.isEmpty())
    return false;
  // Matches are gathered first because removing them inside the loop above would upset its
  // iteration.
  for (const QString &entry : std::as_const(forgotten))
    m_state.removeAll(entry);
  save();
  logger.info(QStringLiteral("Remembered devices: forgot ") + forgotten.join(QStringLiteral(", ")));
  // Their devices leave the list now rather than when they fall silent.
  QStringList leaving;
  // m_answering is the only link from a forgotten address back to its device's token, so the
  // tokens are collected before their entries go.
  for (auto it = m_answering.cbegin(); it != m_answering.cend(); ++it) {
    if (forgotten.contains(it.value()))
      leaving.append(it.key());
  }
  for (const QString &token : std::as_const(leaving)) {
    m_answering.remove(token);
    for (const Device &device : m_registry.state()) {
      // The registry is told by the device's realIp, since the remembered address may be a host
      // name or carry a port.
      if (device.token == token && device.realIp)
        m_registry.offlineWithRealIp(*device.realIp);
    }
  }
  Q_EMIT changed();
  return true;
}

#include "remembered_devices_notifier.moc"
