#include "provider/server_notifier.h"

#include "config/api_route.h"
#include "model/info_dto.h"
#include "net/security_context.h"
#include "provider/device_info_notifier.h"
#include "provider/ssdp_notifier.h"
#include "utils/logger.h"

ServerNotifier::ServerNotifier(DeviceInfoNotifier &deviceInfo, SSDPNotifier &ssdp, ServerLimits limits,
                               QObject *parent)
    : QObject(parent), m_deviceInfo(deviceInfo), m_ssdp(ssdp), m_limits(limits) {}

ServerNotifier::~ServerNotifier() = default;

QCoro::Task<std::optional<ServerState>> ServerNotifier::startServer() {
  if (m_state || m_starting) {
    logger.info(QStringLiteral("Server already running"));
    co_return std::nullopt;
  }
  m_starting = true;
  try {
    const Device snapshot = co_await m_deviceInfo.initDevice();
    HttpRouter router = _configureRoutes(snapshot);
    logger.info(QStringLiteral("Starting server..."));
    const SecurityContextResult identity = generateSecurityContext();
    auto server = std::make_unique<HttpsServer>(std::move(router), m_limits);
    server->listen(QHostAddress(QStringLiteral("0.0.0.0")), static_cast<quint16>(snapshot.port), identity);
    m_server = std::move(server);
    m_state = ServerState{m_server.get(), snapshot.name, snapshot.port};
  } catch (...) {
    m_starting = false;
    throw;
  }
  m_starting = false;
  Q_EMIT changed();
  logger.info(QStringLiteral("Server started. (Port: ") + QString::number(m_state->port) + QLatin1Char(')'));
  co_return m_state;
}

HttpRouter ServerNotifier::_configureRoutes(const Device &snapshot) {
  HttpRouter router;
  router.add("GET", apiRoutePath(ApiRoute::ping),
             [this](const HttpRequest &request, BodyStream &body) { return _ping(request, body); });
  router.add("GET", apiRoutePath(ApiRoute::info),
             [this, snapshot](const HttpRequest &request, BodyStream &) { return _info(snapshot, request); });
  router.add("POST", apiRoutePath(ApiRoute::device), [this, snapshot](const HttpRequest &request, BodyStream &body) {
    return _device(snapshot, request, body);
  });
  return router;
}

QCoro::Task<HttpResponse> ServerNotifier::_ping(const HttpRequest &, BodyStream &) {
  co_return HttpResponse::empty(200);
}

QCoro::Task<HttpResponse> ServerNotifier::_info(Device snapshot, const HttpRequest &request) {
  const InfoDto info{snapshot.name, snapshot.token, snapshot.deviceType};
  // A prober sends its own token: an address that answers with ours is our own.
  if (request.query.hasQueryItem(QStringLiteral("deviceToken")) &&
      request.query.queryItemValue(QStringLiteral("deviceToken"), QUrl::FullyDecoded) == snapshot.token)
    co_return HttpResponse::text(400, "Bad Request");
  co_return HttpResponse::json(200, info.toJson());
}

QCoro::Task<HttpResponse> ServerNotifier::_device(Device snapshot, const HttpRequest &request, BodyStream &body) {
  const QByteArray text = co_await body.readAll(m_limits.maxJsonBodyBytes);
  const Device posted = Device::fromJson(json_read::parse(text));
  if (posted.token == snapshot.token)
    co_return HttpResponse::text(400, "Bad Request");
  m_ssdp.updateDeviceWithRequest(posted.copyWith({.realIp = request.ip}));
  co_return HttpResponse::json(200, m_deviceInfo.state().toJson());
}
