#pragma once

#include "model/network_info.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <type_traits>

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
  explicit NetworkState(QObject *parent);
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
  NetworkInfo m_info;
  static QPointer<NetworkState> s_instance;
};

// Qt 6.4 builds a QML singleton with its default constructor when it has
// one, ignoring create(): there must be none, or QML gets an empty copy.
static_assert(!std::is_default_constructible_v<NetworkState>);
