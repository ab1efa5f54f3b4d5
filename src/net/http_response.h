#pragma once

#include "model/json_read.h"

#include <QByteArray>
#include <QList>
#include <QPair>

// What a route handler answers. The server adds Content-Length (and
// Content-Encoding / Connection when it applies them) itself.
struct HttpResponse {
  int status = 200;
  QList<QPair<QByteArray, QByteArray>> headers; // written as given, case kept
  QByteArray body;

  // No body and no content type.
  static HttpResponse empty(int status = 200);
  // "content-type: text/plain".
  static HttpResponse text(int status, const QByteArray &body);
  // "Content-Type: application/json" and the compact dump of the value.
  static HttpResponse json(int status, const ordered_json &body);

  void addHeader(QByteArray name, QByteArray value);
  // The first value of the header, compared case-insensitively; empty when absent.
  QByteArray header(QByteArrayView name) const;
  bool hasHeader(QByteArrayView name) const;
};
