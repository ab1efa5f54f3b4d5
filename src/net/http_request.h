#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrlQuery>

// The head of one request as a route handler sees it.
struct HttpRequest {
  QByteArray method; // upper-cased, e.g. "GET"
  QString path;      // percent-decoded, without the query
  QUrlQuery query;
  QList<QPair<QByteArray, QByteArray>> headers; // names lower-cased, values as sent
  QString ip;                                   // peer address; IPv4 in dotted form

  // The first value of the header, or empty when absent.
  QByteArray header(QByteArrayView lowerName) const;
  // Whether Accept-Encoding names gzip with a non-zero weight.
  bool acceptsGzip() const;
};
