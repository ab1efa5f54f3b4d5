/*
 * Builds answers and looks up their headers regardless of case, which is needed because even
 * text() and json() spell the content type differently.
 */
#include "net/http_response.h"

#include <utility>

HttpResponse HttpResponse::empty(int status) { return HttpResponse{status, {}, {}}; }

HttpResponse HttpResponse::text(int status, const QByteArray &body) {
  return HttpResponse{status, {{"content-type", "text/plain"}}, body};
}

HttpResponse HttpResponse::json(int status, const ordered_json &body) {
  return HttpResponse{status, {{"Content-Type", "application/json"}}, QByteArray::fromStdString(body.dump())};
}

void HttpResponse::addHeader(QByteArray name, QByteArray value) {
  // Appends without replacing: after a second header of the same name, header() still returns the
  // first.
  headers.append(qMakePair(std::move(name), std::move(value)));
}

QByteArray HttpResponse::header(QByteArrayView name) const {
  for (const auto &[key, value] : headers) {
    if (name.compare(key, Qt::CaseInsensitive) == 0)
      return value;
  }
  return {};
}

// Tells an absent header from one with an empty value, which header() cannot.
bool HttpResponse::hasHeader(QByteArrayView name) const {
  for (const auto &header : headers) {
    if (name.compare(header.first, Qt::CaseInsensitive) == 0)
      return true;
  }
  return false;
}
