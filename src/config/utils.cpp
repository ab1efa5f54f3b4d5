/*
 * Finds a port the server can bind and the local IPv4 addresses worth using, with a helper that
 * cuts an address to its first three parts. getCurrentIp flattens what getCurrentInterfaces leaves
 * after filtering, so both follow the same rules on interfaces.
 */
#include "config/utils.h"

#include "platform/platform.h"

#include <QTcpServer>

namespace Utils {

std::optional<int> getSafePort(int port) {
  for (int p = port; p < kAlivePort && p <= 65535; ++p) {
    QTcpServer probe;
    // Binding is the test itself; the probe is then closed so that the caller can bind the port it
    // gets.
    if (probe.listen(QHostAddress(QStringLiteral("0.0.0.0")), static_cast<quint16>(p))) {
      probe.close();
      return p;
    }
  }
  return std::nullopt;
}

QList<NetworkInterfaceInfo> getCurrentInterfaces(const Platform &platform) {
  // Stays empty when the variable is unset or holds only commas, and then the name filter below is
  // off.
  QStringList chosen;
  for (const QString &name : qEnvironmentVariable(kInterfacesVariable).split(QLatin1Char(','), Qt::SkipEmptyParts))
    chosen.append(name.trimmed());

  QList<NetworkInterfaceInfo> result;
  for (NetworkInterfaceInfo iface : platform.networkInterfaces()) {
    // An interface that is down has no usable address, even if one is still assigned.
    if (iface.isLoopback || !iface.isUp || (!chosen.isEmpty() && !chosen.contains(iface.name)))
      continue;
    // The loop variable is a copy, so trimming its addresses leaves the platform's list alone.
    iface.ipv4.removeIf([](const QHostAddress &address) { return address.isLoopback() || address.isLinkLocal(); });
    if (!iface.ipv4.isEmpty())
      result.append(iface);
  }
  return result;
}

QStringList getCurrentIp(const Platform &platform) {
  QStringList addresses;
  for (const NetworkInterfaceInfo &iface : getCurrentInterfaces(platform)) {
    for (const QHostAddress &address : iface.ipv4) {
      const QString text = address.toString();
      if (!addresses.contains(text))
        addresses.append(text);
    }
  }
  return addresses;
}

} // namespace Utils

QString subNetMask(const QString &address) {
  const QStringList parts = address.split(QLatin1Char('.'));
  // Text with fewer than three parts comes back unchanged: "10.0" stays "10.0".
  if (parts.size() < 3)
    return address;
  return parts.mid(0, 3).join(QLatin1Char('.'));
}
