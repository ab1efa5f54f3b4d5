/*
 * Scans the routes for the first match and returns a pointer into the list, which a later add()
 * may invalidate.
 */
#include "net/http_router.h"

#include <utility>

void HttpRouter::add(QByteArray method, QString path, RouteHandler handler) {
  m_routes.push_back(Route{std::move(method).toUpper(), std::move(path), std::move(handler)});
}

const RouteHandler *HttpRouter::find(QByteArrayView method, const QString &path) const {
  const QByteArray wanted = method.toByteArray().toUpper();
  for (const Route &route : m_routes) {
    if (route.path != path)
      continue;
    // A HEAD route added after the GET route of its path is never reached.
    if (route.method == wanted || (wanted == "HEAD" && route.method == "GET"))
      return &route.handler;
  }
  return nullptr;
}
