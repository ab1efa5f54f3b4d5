#pragma once

#include <QNetworkInterface>

// True inside the namespace that tests/run_in_netns.sh sets up: loopback and
// its own veth pair, nothing else. Tests that announce, sweep or link refuse
// to run anywhere else, so nothing they send can leave the machine.
inline bool inOwnNetworkNamespace() {
  const QStringList allowed{QStringLiteral("lo"), QStringLiteral("tv0"), QStringLiteral("tv1")};
  for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
    if (!allowed.contains(iface.name()))
      return false;
  }
  return true;
}
