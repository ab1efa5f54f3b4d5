#pragma once

#include "net/body_stream.h"
#include "net/http_request.h"
#include "net/http_response.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <functional>
#include <vector>

using RouteHandler = std::function<QCoro::Task<HttpResponse>(const HttpRequest &, BodyStream &)>;

// Maps method and exact path to a handler. Routes are tried in the order
// they were added; every GET route answers HEAD as well.
class HttpRouter final {
public:
  void add(QByteArray method, QString path, RouteHandler handler);
  // The handler for the request, or null when no route matches.
  const RouteHandler *find(QByteArrayView method, const QString &path) const;
  qsizetype size() const { return qsizetype(m_routes.size()); }

private:
  struct Route {
    QByteArray method; // upper-cased
    QString path;
    RouteHandler handler;
  };
  std::vector<Route> m_routes;
};
