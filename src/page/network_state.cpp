/*
 * Holds the notifier's network info for QML and signals a change only when one of the three shown
 * values differs.
 */
#include "page/network_state.h"

#include "page/qml_instance.h"
#include "provider/network_info_notifier.h"

QPointer<NetworkState> NetworkState::s_instance;

NetworkState::NetworkState(QObject *parent) : QObject(parent) {}

NetworkState::NetworkState(NetworkInfoNotifier &network, QObject *parent) : NetworkState(parent) {
  // Takes the present state first, because the connection below only reports later changes.
  setInfo(network.state());
  connect(&network, &NetworkInfoNotifier::changed, this, &NetworkState::setInfo);
}

void NetworkState::setInfo(const NetworkInfo &info) {
  // The addresses are not shown; a change of them alone repaints nothing.
  if (info.connected == m_info.connected && info.wifiName == m_info.wifiName && info.initialized == m_info.initialized)
    return;
  // Reached only when a shown value changed, so the addresses held here can be older than the
  // notifier's.
  m_info = info;
  Q_EMIT changed();
}

void NetworkState::setInstance(NetworkState *instance) { s_instance = instance; }

NetworkState *NetworkState::create(QQmlEngine *, QJSEngine *jsEngine) { return qmlInstance(s_instance, jsEngine); }
