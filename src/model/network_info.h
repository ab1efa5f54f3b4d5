#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

// What the machine's network looks like now.
struct NetworkInfo {
  // Without surrounding double quotes; "" when unknown or not on Wi-Fi.
  QString wifiName;
  // In the order the interfaces list them; compared as a set.
  QStringList localIps;
  bool connected = false;
  bool initialized = false;

  bool operator==(const NetworkInfo &other) const {
    return wifiName == other.wifiName && QSet<QString>(localIps.begin(), localIps.end()) ==
                                             QSet<QString>(other.localIps.begin(), other.localIps.end()) &&
           connected == other.connected && initialized == other.initialized;
  }

  QString toString() const {
    return QStringLiteral("NetworkInfo(wifiName: ") + wifiName + QStringLiteral(", localIps: {") +
           localIps.join(QStringLiteral(", ")) + QStringLiteral("}, connected: ") +
           (connected ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(", initialized: ") +
           (initialized ? QStringLiteral("true") : QStringLiteral("false")) + QLatin1Char(')');
  }
};
