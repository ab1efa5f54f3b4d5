#pragma once

#include "model/json_read.h"
#include "net/cancel_token.h"

#include <QByteArray>
#include <QList>
#include <QPair>

#include <functional>
#include <memory>
#include <optional>

class QIODevice;

// The body and extras of one HttpClient request. At most one body source is
// used: json first, then stream, then bytes.
struct HttpRequestOptions {
  std::optional<ordered_json> json; // sent as JSON text
  QByteArray bytes;                 // or raw bytes
  // Or a streamed body, read as it goes out (a file is never read whole).
  // Not owned; it must stay open and alive until the request finishes.
  QIODevice *stream = nullptr;
  // Extra headers; a stream of unknown size needs Content-Length here.
  QList<QPair<QByteArray, QByteArray>> headers;
  std::shared_ptr<CancelToken> cancelToken;
  // (bytes sent, declared Content-Length)
  std::function<void(qint64 sent, qint64 total)> onSendProgress;
  // SHA-256 of the certificate the server must present; empty: any.
  QByteArray expectedCertificateSha256;
};
