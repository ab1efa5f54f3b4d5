#pragma once

#include "model/network_info.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class NetworkInfoNotifier;
class QJSEngine;
class QQmlEngine;

// The network as the home screen's network line reads it.
class NetworkState final : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Network)
  QML_SINGLETON
  Q_PROPERTY(bool connected READ connected NOTIFY changed)
  Q_PROPERTY(QString wifiName READ wifiName NOTIFY changed)
  Q_PROPERTY(bool initialized READ initialized NOTIFY changed)
public:
  explicit NetworkState(NetworkInfoNotifier &network, QObject *parent = nullptr);

  bool connected() const { return m_info.connected; }
  QString wifiName() const { return m_info.wifiName; }
  bool initialized() const { return m_info.initialized; }
  void setInfo(const NetworkInfo &info);

  static void setInstance(NetworkState *instance);
  static NetworkState *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

Q_SIGNALS:
  void changed();

private:
  // Private: a default-constructible singleton would be built by Qt 6.4's
  // QML engine itself instead of being asked of create().
  explicit NetworkState(QObject *parent = nullptr);
  NetworkInfo m_info;
  static QPointer<NetworkState> s_instance;
};
