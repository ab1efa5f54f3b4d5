#pragma once

#include "model/json_read.h"
#include "net/client_error.h"
#include "net/http_client.h"
#include "support/coro_wait.h"

#include <QStringList>

// The keys of a JSON object in their written order.
inline QStringList keysOf(const ordered_json &object) {
  QStringList keys;
  for (const auto &[key, value] : object.items())
    keys.append(QString::fromStdString(key));
  return keys;
}

// GET or POST and wait; a non-2xx answer comes back as a response instead of
// an error, so tests can look at any status.
inline ClientResponse call(HttpClient &client, bool post, const QString &url, HttpRequestOptions options = {}) {
  try {
    return runTask(post ? client.post(url, std::move(options)) : client.get(url, std::move(options)));
  } catch (const ClientError &error) {
    if (error.response())
      return *error.response();
    throw;
  }
}
