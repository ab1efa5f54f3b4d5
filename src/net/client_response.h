#pragma once

#include "model/json_read.h"

#include <QByteArray>
#include <QList>
#include <QPair>

#include <optional>

// What a peer answered. json is set when the content type names JSON and the
// body parses; anything else stays plain bytes in body.
struct ClientResponse {
  int status = 0;
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;
  std::optional<ordered_json> json;
  // SHA-256 of the server's leaf certificate (DER); empty when unknown.
  QByteArray certificateSha256;

  // First header of that name, compared case-insensitively; empty when absent.
  QByteArray header(const QByteArray &name) const {
    for (const auto &[key, value] : headers) {
      if (key.compare(name, Qt::CaseInsensitive) == 0)
        return value;
    }
    return {};
  }
};
