#pragma once

#include "net/client_config.h"
#include "net/client_error.h"
#include "net/http_client_outcome.h"
#include "net/http_client_request_options.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <memory>

class HttpStreamUpload;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

// One request of an HttpClient, from its turn in the per-host queue to its
// end: sends it, runs the connect and send timers, follows the cancel token,
// logs, and hands the result to the waiting coroutine. It ends exactly once,
// then emits finished() and deletes itself later.
class HttpClientCall final : public QObject {
  Q_OBJECT

public:
  HttpClientCall(QNetworkAccessManager *manager, const ClientConfig &config, const QSslConfiguration &tls,
                 QByteArray method, QString url, HttpRequestOptions options, std::shared_ptr<HttpClientOutcome> outcome,
                 QObject *parent);

  // "host:port": requests with the same key run one at a time.
  QString hostKey() const { return m_hostKey; }
  // Ends the call with cancelled or other when it cannot start at all.
  bool failIfUnusable();
  // Sends the request; it is the call's turn.
  void start();
  // Ends the call with the error unless it already ended; aborts the reply.
  void fail(const ClientError &error);
  bool isFinished() const { return m_finished; }

Q_SIGNALS:
  void finished(HttpClientCall *call);

private:
  void sendCurrent();
  // Sends the request again to the Location of a redirect, at most
  // kMaxRedirects times; false when the answer is to be taken as it is.
  bool followRedirect(const ClientResponse &response);
  QNetworkRequest buildRequest() const;
  QNetworkReply *sendRequest(const QNetworkRequest &request);
  void watchReply();
  bool usesStreamUpload() const;
  void startStreamUpload(const QNetworkRequest &request);
  void dropStreamUpload();
  void handleResponse(ClientResponse response);

  void onEncrypted();
  // Ends the call when a certificate was expected and another one shown.
  bool failIfCertificateMismatch();
  void checkAnswerSize();
  void failTooLarge();
  void onConnected();
  void onBodySent();
  void onRequestSent();
  void onUploadProgress(qint64 sent, qint64 total);
  void onReplyFinished();
  void onConnectTimerTick();
  void onSendTimerTick();

  void succeed(ClientResponse response);
  // Stops everything the call runs; the result is then handed out.
  void tearDown();
  void done();

  void log(const QString &text, bool isError = false) const;
  void logRequest(const QNetworkRequest &request) const;
  void logResponse(const ClientResponse &response, bool isError) const;
  QString responseBodyForLog(const ClientResponse &response) const;

  static void arm(QTimer &timer, const QDeadlineTimer &deadline);

  QPointer<QNetworkAccessManager> m_manager;
  ClientConfig m_config;
  QSslConfiguration m_tls;
  QByteArray m_method;
  QString m_rawUrl; // as given (or as redirected to): logged, redacted, in this form
  QUrl m_url;
  QString m_hostKey;
  HttpRequestOptions m_options;
  QByteArray m_body;           // json or bytes body
  qint64 m_declaredLength = 0; // -1: a stream of unknown length
  std::shared_ptr<HttpClientOutcome> m_outcome;

  QPointer<QNetworkReply> m_reply;
  QPointer<HttpStreamUpload> m_upload; // instead of m_reply, for a file's body
  QTimer m_connectTimer;
  QTimer m_sendTimer;
  QDeadlineTimer m_connectDeadline;
  QDeadlineTimer m_sendDeadline;
  QByteArray m_certificate; // SHA-256 of what the server presented, once known
  int m_redirects = 0;
  bool m_connected = false;
  bool m_bodySent = false;
  bool m_finished = false;
};
