/*
 * Holds the description of this device and emits `changed` whenever it is set anew. initDevice
 * fills in addresses, port, name and token; later updates copy the state and alter a single field,
 * so the rest survives. They all pass through setState, which stores before it emits.
 */
#include "provider/device_info_notifier.h"

#include "config/app_global.h"
#include "config/utils.h"
#include "platform/platform.h"
#include "utils/logger.h"

#include <algorithm>

DeviceInfoNotifier::DeviceInfoNotifier(AppGlobal &global, QObject *parent)
    : QObject(parent), m_global(global), m_basePort(Utils::kDefaultServerPort) {
  m_state.port = Utils::kDefaultServerPort;
  m_state.deviceType = localDeviceType();
}

DeviceType DeviceInfoNotifier::localDeviceType() {
#if defined(Q_OS_WIN)
  return DeviceType::windows;
#elif defined(Q_OS_MACOS)
  return DeviceType::macOS;
#else
  return DeviceType::unknown;
#endif
}

// The server's ports end just below the alive port.
int DeviceInfoNotifier::lastServerPort() { return Utils::kAlivePort - 1; }

QCoro::Task<Device> DeviceInfoNotifier::initDevice() {
  const std::optional<int> port = Utils::getSafePort(m_basePort);
  m_freePortFound = port.has_value();
  if (!port)
    logger.warning(QStringLiteral("deviceInfoProvider: none of ports %1-%2 is free for the server")
                       .arg(m_basePort)
                       .arg(lastServerPort()));
  QStringList addresses = Utils::getCurrentIp(m_global.platform());

  // The Wi-Fi address is an extra: if asking for it fails, the addresses found so far are used.
  try {
    const std::optional<QString> wifiIp = co_await m_global.platform().wifiIp();
    if (wifiIp && !wifiIp->isEmpty() && !addresses.contains(*wifiIp))
      addresses.append(*wifiIp);
  } catch (...) {
    logger.error(QStringLiteral("Failed to get wifi IP"));
  }

  // Sorted, so the order does not depend on how the addresses were found. The placeholder keeps
  // the list from being empty, which first() below relies on.
  std::sort(addresses.begin(), addresses.end());
  if (addresses.isEmpty())
    addresses.append(QStringLiteral("0.0.0.0"));
  logger.info(QStringLiteral("deviceInfoProvider init ip ") + QLatin1Char('[') + addresses.join(QStringLiteral(", ")) +
              QLatin1Char(']'));

  QString name = m_global.computerName();
  const QString token = co_await m_global.cacheHelper().getDeviceToken();
  if (name.isEmpty())
    name = addresses.first();

  // With no free port the default is still filled in; m_freePortFound holds whether one was found.
  const Device device = m_state.copyWith({
      .ip = addresses,
      .port = port.value_or(Utils::kDefaultServerPort),
      .name = name,
      .token = token,
  });
  setState(device);
  logger.info(QStringLiteral("deviceInfoProvider init devices ") + device.toString());
  co_return device;
}

void DeviceInfoNotifier::updateDeviceWithNetwork(const QStringList &addresses) {
  setState(m_state.copyWith({.ip = addresses}));
  logger.info(QStringLiteral("deviceInfoProvider update devices ") + m_state.toString());
}

// Repeated calls do nothing, so `changed` is emitted once.
void DeviceInfoNotifier::withoutServer() {
  if (m_state.port == 0)
    return;
  setState(m_state.copyWith({.port = 0}));
  logger.info(QStringLiteral("deviceInfoProvider no server, port 0 told to peers ") + m_state.toString());
}

void DeviceInfoNotifier::setState(const Device &device) {
  m_state = device;
  Q_EMIT changed(m_state);
}
