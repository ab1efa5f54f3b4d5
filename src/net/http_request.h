#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrlQuery>

#include <functional>

// The head of one request as a route handler sees it.
struct HttpRequest {
  QByteArray method; // upper-cased, e.g. "GET"
  QString path;      // percent-decoded, without the query
  QUrlQuery query;
  QList<QPair<QByteArray, QByteArray>> headers; // names lower-cased, values as sent
  QString ip;                                   // peer address; IPv4 in dotted form
  // Filled by the connection that carried the request; unset means "open".
  std::function<bool()> connectionOpen;

  // The first value of the header, or empty when absent.
  QByteArray header(QByteArrayView lowerName) const;
  // Whether Accept-Encoding names gzip with a non-zero weight.
  bool acceptsGzip() const;
  // Whether the peer's connection is still open, e.g. after a long wait.
  bool isConnectionOpen() const { return !connectionOpen || connectionOpen(); }
};
