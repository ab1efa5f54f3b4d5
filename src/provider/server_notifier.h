#pragma once

#include "model/device.h"
#include "net/http_router.h"
#include "net/https_server.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

class DeviceInfoNotifier;
class SSDPNotifier;

// The running transfer server.
struct ServerState {
  QPointer<HttpsServer> httpServer;
  QString deviceName;
  int port = 0;

  bool operator==(const ServerState &) const = default;
};

// Owns the HTTPS transfer server; it starts once and listens until the
// process ends.
class ServerNotifier final : public QObject {
  Q_OBJECT
public:
  ServerNotifier(DeviceInfoNotifier &deviceInfo, SSDPNotifier &ssdp, ServerLimits limits = {},
                 QObject *parent = nullptr);
  ~ServerNotifier() override;

  const std::optional<ServerState> &state() const { return m_state; }

  // The new state, or none when a server runs already. Throws when the TLS
  // identity cannot be made or the port cannot be bound.
  QCoro::Task<std::optional<ServerState>> startServer();

Q_SIGNALS:
  void changed();

private:
  HttpRouter _configureRoutes(const Device &snapshot);

  QCoro::Task<HttpResponse> _ping(const HttpRequest &request, BodyStream &body);
  QCoro::Task<HttpResponse> _info(Device snapshot, const HttpRequest &request);
  QCoro::Task<HttpResponse> _device(Device snapshot, const HttpRequest &request, BodyStream &body);

  DeviceInfoNotifier &m_deviceInfo;
  SSDPNotifier &m_ssdp;
  ServerLimits m_limits;
  std::unique_ptr<HttpsServer> m_server;
  std::optional<ServerState> m_state;
  bool m_starting = false;
};
