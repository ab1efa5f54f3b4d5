/*
 * Reads connectivity, the Wi-Fi name and the local addresses, publishes them as one NetworkInfo,
 * and drives the server and discovery from the result. init publishes the first reading, starts
 * the server and then discovery. After that a timer and the platform's connectivity signal both
 * lead to resetNetworkInfo, which goes on only when an address was lost or the verdict changed.
 * Both coroutines hold a QPointer to the notifier and test it after a wait before touching
 * members, because the object can be destroyed while they are suspended.
 */
#include "provider/network_info_notifier.h"

#include "config/app_global.h"
#include "config/utils.h"
#include "provider/device_info_notifier.h"
#include "provider/server_notifier.h"
#include "provider/ssdp_notifier.h"
#include "utils/logger.h"

#include <QPointer>

namespace {
QString yesNo(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// A Wi-Fi name is enough by itself: with a name the result is true even if the report says mobile,
// while an empty name leaves the decision to the report.
bool connectedRule(const QString &wifiName, Connectivity connectivity) {
  return !wifiName.isEmpty() || NetworkInfoNotifier::isUsable(connectivity);
}
} // namespace

NetworkInfoNotifier::NetworkInfoNotifier(AppGlobal &global, DeviceInfoNotifier &deviceInfo, ServerNotifier &server,
                                         SSDPNotifier &ssdp, std::chrono::milliseconds checkInterval, QObject *parent)
    : QObject(parent), m_global(global), m_deviceInfo(deviceInfo), m_server(server), m_ssdp(ssdp) {
  m_state.connected = m_global.wifiAtStart();
  m_watch.setInterval(checkInterval);
  // The returned task is dropped on purpose-free terms: a QCoro task starts at once and runs on
  // without its handle.
  connect(&m_watch, &QTimer::timeout, this, [this] { resetNetworkInfo(); });
}

bool NetworkInfoNotifier::isUsable(Connectivity connectivity) {
  return connectivity != Connectivity::none && connectivity != Connectivity::mobile;
}

void NetworkInfoNotifier::publish(const NetworkInfo &info) {
  m_state = info;
  Q_EMIT changed(m_state);
}

QCoro::Task<> NetworkInfoNotifier::init() {
  // A poll on every platform: connectivity reports alone miss an address
  // that changes on a link that stays up, and some systems send none.
  m_watch.stop();
  // Without this, a second init would leave two connections, and each report would trigger two
  // resets.
  disconnect(m_connectivityWatch);
  m_watch.start();
  m_connectivityWatch =
      connect(&m_global.platform(), &Platform::connectivityChanged, this, [this](Connectivity) { resetNetworkInfo(); });

  QPointer<NetworkInfoNotifier> self(this);
  const Connectivity connectivity = co_await m_global.platform().checkConnectivity();
  const QString wifiName = co_await _getWifiName();
  if (!self)
    co_return;
  const QStringList addresses = Utils::getCurrentIp(m_global.platform());
  publish(NetworkInfo{wifiName, addresses, connectedRule(wifiName, connectivity), true});

  bool serverFailed = false;
  try {
    co_await m_server.startServer();
  } catch (const std::exception &) {
    // Only a flag is set here, since the object may be gone by now; members are touched after the
    // self check below.
    serverFailed = true;
  }
  if (!self)
    co_return;
  if (serverFailed) {
    // Without a server this instance cannot receive, but it still finds
    // peers and sends to them; peers are told no port rather than one that
    // another program may own.
    const QString why = m_server.startFailure() ? m_server.startFailure()->toString() : QStringLiteral("unknown");
    logger.error(QStringLiteral("Server not started, this instance cannot receive: ") + why);
    // Must happen before discovery starts, so that the device already carries port 0 when peers
    // hear of it.
    m_deviceInfo.withoutServer();
  }
  co_await m_ssdp.start();
  if (!self)
    co_return;
  logger.info(QStringLiteral("networkInfo：") + m_state.wifiName + QLatin1Char(' ') + yesNo(m_state.connected));
}

QCoro::Task<> NetworkInfoNotifier::resetNetworkInfo() {
  // The timer and the signal are live before init has published its first reading; calls that come
  // that early end here.
  if (!m_state.initialized)
    co_return;
  QPointer<NetworkInfoNotifier> self(this);
  const Connectivity connectivity = co_await m_global.platform().checkConnectivity();
  if (!self)
    co_return;
  const QStringList addresses = Utils::getCurrentIp(m_global.platform());

  // A new address alone changes nothing; a lost one, or a new verdict, does.
  bool lostAddress = false;
  // With a and b stored, a reading of a, b and c loses nothing, while a and c has lost b.
  for (const QString &address : std::as_const(m_state.localIps)) {
    if (!addresses.contains(address))
      lostAddress = true;
  }
  if (!lostAddress && isUsable(connectivity) == m_state.connected)
    co_return;

  const QString wifiName = co_await _getWifiName();
  if (!self)
    co_return;
  publish(NetworkInfo{wifiName, addresses, connectedRule(wifiName, connectivity), true});
  logger.info(QStringLiteral("networkInfo reset：") + m_state.wifiName + QLatin1Char(' ') + yesNo(m_state.connected));

  if (m_state.connected) {
    m_deviceInfo.updateDeviceWithNetwork(addresses);
    // Nothing of this object is used after this wait, so no self check follows.
    co_await m_ssdp.restartStart();
  } else {
    m_ssdp.stop();
  }
}

QCoro::Task<QString> NetworkInfoNotifier::_getWifiName() {
  QString name;
  try {
    // No name and a failed lookup both end as an empty string, which leaves the verdict to the
    // connectivity report.
    name = (co_await m_global.platform().wifiName()).value_or(QString());
  } catch (...) {
    logger.error(QStringLiteral("networkInfoProvider: getWiFiName is error"));
    co_return QString();
  }
  // Each end is stripped by itself, one quote at most. A name that is just one quote becomes empty
  // here, and the second test then finds nothing to chop.
  if (name.startsWith(QLatin1Char('"')))
    name.remove(0, 1);
  if (name.endsWith(QLatin1Char('"')))
    name.chop(1);
  co_return name;
}
