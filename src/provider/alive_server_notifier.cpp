/*
 * Creates the liveness listener on the first init() and stops it in dispose(), which keeps the
 * object, so state() stays valid afterwards.
 */
#include "provider/alive_server_notifier.h"

AliveServerNotifier::AliveServerNotifier(quint16 port, QObject *parent) : QObject(parent), m_port(port) {}

AliveServerNotifier::~AliveServerNotifier() = default;

QCoro::Task<> AliveServerNotifier::init() {
  if (m_server)
    co_return;
  m_server = std::make_unique<AliveMonitorServer>(m_port);
  Q_EMIT changed();
  m_server->start();
}

QCoro::Task<> AliveServerNotifier::dispose() {
  if (m_server)
    co_await m_server->stop();
}
