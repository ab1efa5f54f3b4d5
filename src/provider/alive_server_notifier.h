#pragma once

#include "ssdp/alive_monitor_server.h"

#include <QCoroTask>
#include <QObject>

#include <memory>

// Owns this instance's liveness listener, which peers link to.
class AliveServerNotifier final : public QObject {
  Q_OBJECT
public:
  explicit AliveServerNotifier(quint16 port = AliveMonitorServer::kDefaultPort, QObject *parent = nullptr);
  ~AliveServerNotifier() override;

  // The one listener, or none before init.
  AliveMonitorServer *state() const { return m_server.get(); }

  // Creates and starts the listener once; the start is not waited for.
  QCoro::Task<> init();
  QCoro::Task<> dispose();

Q_SIGNALS:
  void changed();

private:
  quint16 m_port;
  std::unique_ptr<AliveMonitorServer> m_server;
};
