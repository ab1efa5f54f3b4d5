#pragma once

#include <QList>
#include <QPair>
#include <QString>

#include <optional>

// The endpoints a peer serves; every one lives under the same versioned prefix.
enum class ApiRoute { ping, info, device, sendRequest, send, cancel };

// "/api/zephyn/v1/..." for the route.
QString apiRoutePath(ApiRoute route);

// "https://<host>:<port><path>[?k=v&k=v]". Host, keys and values go in exactly
// as given (no percent-encoding), in the given order; the client makes the
// text a URL tolerantly.
QString target(ApiRoute route, const QString &host, int port,
               const std::optional<QList<QPair<QString, QString>>> &query = std::nullopt);
