#pragma once

#include "net/client_config.h"
#include "net/client_error.h"
#include "net/client_response.h"
#include "net/http_client_request_options.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

class HttpClientCall;
class HttpClientOutcome;
class QNetworkAccessManager;

// HTTPS client for talking to peers, on the one event loop. Any certificate is
// accepted (peers use fresh self-signed ones), HTTP/1.1 only, up to 5
// redirects, gzip answers unpacked. Requests to one host:port run one at a
// time, in the order they were made. A 2xx status is success; anything else
// fails with ClientError (badResponse carries the answer).
class HttpClient final : public QObject {
  Q_OBJECT

public:
  using RequestOptions = HttpRequestOptions;

  explicit HttpClient(ClientConfig config, QObject *parent = nullptr);
  ~HttpClient() override;

  // url is text as built by target(): it is read tolerantly, so unencoded
  // characters still work.
  QCoro::Task<ClientResponse> get(QString url, RequestOptions options = {});
  QCoro::Task<ClientResponse> post(QString url, RequestOptions options = {});

  // Aborts every request running or waiting (they fail with cancelled); any
  // later request fails at once with other.
  void close();
  bool isClosed() const { return m_closed; }
  const ClientConfig &config() const { return m_config; }

private:
  QCoro::Task<ClientResponse> send(QByteArray method, QString url, RequestOptions options);
  void submit(QByteArray method, QString url, RequestOptions options,
              const std::shared_ptr<HttpClientOutcome> &outcome);
  void onCallFinished(HttpClientCall *call);
  void startNext(const QString &hostKey);

  ClientConfig m_config;
  QSslConfiguration m_tls;
  QNetworkAccessManager *m_manager;
  bool m_closed = false;
  // Per host:port: the request on the wire, and those waiting behind it.
  QHash<QString, HttpClientCall *> m_running;
  QHash<QString, QList<HttpClientCall *>> m_waiting;
};
