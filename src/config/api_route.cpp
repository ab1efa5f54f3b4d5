/*
 * Builds the https addresses of a peer's endpoints: target() joins host, port, the path from
 * apiRoutePath() and an optional query into plain text.
 */
#include "config/api_route.h"

#include <QStringList>

namespace {
constexpr auto kApiPrefix = "/api/zephyn/v1";

QString routeName(ApiRoute route) {
  switch (route) {
  case ApiRoute::ping:
    return QStringLiteral("ping");
  case ApiRoute::info:
    return QStringLiteral("info");
  case ApiRoute::device:
    return QStringLiteral("device");
  case ApiRoute::sendRequest:
    return QStringLiteral("send-request");
  case ApiRoute::send:
    return QStringLiteral("send");
  case ApiRoute::cancel:
    return QStringLiteral("cancel");
  }
  // Reached only by a value outside the enumerators; the path then ends in "/".
  return {};
}
} // namespace

QString apiRoutePath(ApiRoute route) {
  return QLatin1String(kApiPrefix) + QLatin1Char('/') + routeName(route);
}

QString target(ApiRoute route, const QString &host, int port,
               const std::optional<QList<QPair<QString, QString>>> &query) {
  QString url = QStringLiteral("https://") + host + QLatin1Char(':') + QString::number(port) +
                apiRoutePath(route);
  // A query that is present but empty still adds the "?"; two pairs a=1 and b=2 give "?a=1&b=2".
  if (query) {
    QStringList entries;
    entries.reserve(query->size());
    for (const auto &[key, value] : *query)
      entries.append(key + QLatin1Char('=') + value);
    url += QLatin1Char('?') + entries.join(QLatin1Char('&'));
  }
  return url;
}
