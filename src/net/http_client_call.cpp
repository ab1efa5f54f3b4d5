#include "net/http_client_call.h"

#include "net/http_client_log.h"
#include "net/http_stream_upload.h"
#include "utils/logger.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>

#include <algorithm>
#include <array>
#include <limits>

namespace {
constexpr auto kDefaultContentType = "application/json; charset=utf-8";
constexpr int kMaxRedirects = 5;
constexpr std::array kRedirectStatuses{301, 302, 303, 307, 308};
constexpr int kDefaultHttpsPort = 443;
constexpr qsizetype kMaxLoggedBodyBytes = 16 * 1024;
constexpr auto kSendRequestSuffix = "/send-request";
// An idle kept-alive connection is closed after this long. It also bounds how
// long a connection attempt outlives a request that gave up on it (time-out,
// cancel): Qt keeps connecting an abandoned socket until its connection
// leaves the cache.
constexpr int kIdleConnectionSeconds = 1;
// Requests expecting a certificate only share connections whose handshake
// was checked against the same fingerprint; this many of its bytes tell them
// apart (kept short enough to be a valid host name label).
constexpr qsizetype kPinTagBytes = 24;

bool isSuccess(int status) { return status >= 200 && status <= 299; }

QString headersText(const QList<QPair<QByteArray, QByteArray>> &headers) {
  QStringList parts;
  for (const auto &[name, value] : headers)
    parts.append(QString::fromLatin1(name) + QStringLiteral(": ") + QString::fromUtf8(value));
  return parts.join(QStringLiteral(" | "));
}

std::optional<qint64> declaredContentLength(const QList<QPair<QByteArray, QByteArray>> &headers) {
  for (const auto &[name, value] : headers) {
    if (name.compare("Content-Length", Qt::CaseInsensitive) != 0)
      continue;
    bool ok = false;
    const qint64 length = value.trimmed().toLongLong(&ok);
    if (ok && length >= 0)
      return length;
  }
  return std::nullopt;
}

bool namesJson(const ClientResponse &response) { return response.header("Content-Type").toLower().contains("json"); }

// The body read as JSON, when its content type says so; JsonFormatError when
// it cannot be (not JSON, or past the reader's limits).
std::optional<ordered_json> parseJsonBody(const ClientResponse &response) {
  if (!namesJson(response) || response.body.isEmpty())
    return std::nullopt;
  return json_read::parse(response.body);
}

QByteArray certificateSha256(const QSslCertificate &certificate) {
  if (certificate.isNull())
    return {};
  return QCryptographicHash::hash(certificate.toDer(), QCryptographicHash::Sha256);
}

QString jsonText(const ordered_json &json) {
  return fromStd(json.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}
} // namespace

HttpClientCall::HttpClientCall(QNetworkAccessManager *manager, const ClientConfig &config, const QSslConfiguration &tls,
                               QByteArray method, QString url, HttpRequestOptions options,
                               std::shared_ptr<HttpClientOutcome> outcome, QObject *parent)
    : QObject(parent), m_manager(manager), m_config(config), m_tls(tls), m_method(std::move(method)),
      m_rawUrl(std::move(url)), m_url(m_rawUrl, QUrl::TolerantMode), m_options(std::move(options)),
      m_outcome(std::move(outcome)) {
  m_hostKey = m_url.host() + QLatin1Char(':') + QString::number(m_url.port(kDefaultHttpsPort));

  if (m_options.json)
    m_body = QByteArray::fromStdString(m_options.json->dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  else if (!m_options.stream)
    m_body = m_options.bytes;

  if (const auto declared = declaredContentLength(m_options.headers))
    m_declaredLength = *declared;
  else if (!m_options.stream)
    m_declaredLength = m_body.size();
  else if (!m_options.stream->isSequential())
    m_declaredLength = m_options.stream->size() - m_options.stream->pos();
  else
    m_declaredLength = -1;

  m_connectTimer.setSingleShot(true);
  m_sendTimer.setSingleShot(true);
  connect(&m_connectTimer, &QTimer::timeout, this, &HttpClientCall::onConnectTimerTick);
  connect(&m_sendTimer, &QTimer::timeout, this, &HttpClientCall::onSendTimerTick);

  // Also while the call waits for its turn.
  if (m_options.cancelToken) {
    connect(m_options.cancelToken.get(), &CancelToken::cancelled, this,
            [this] { fail(ClientError(ClientError::Kind::cancelled, QStringLiteral("cancelled"))); });
  }
}

bool HttpClientCall::failIfUnusable() {
  if (m_options.cancelToken && m_options.cancelToken->isCancelled()) {
    fail(ClientError(ClientError::Kind::cancelled, QStringLiteral("cancelled before it started")));
    return true;
  }
  const QString scheme = m_url.scheme();
  if (!m_url.isValid() || m_url.host().isEmpty() ||
      (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) {
    fail(ClientError(ClientError::Kind::other, QStringLiteral("invalid URL: ") + http_client_log::redactUrl(m_rawUrl)));
    return true;
  }
  return false;
}

void HttpClientCall::start() {
  if (m_finished || failIfUnusable())
    return;
  if (!m_manager) {
    fail(ClientError(ClientError::Kind::other, QStringLiteral("the client is gone")));
    return;
  }
  sendCurrent();
}

void HttpClientCall::sendCurrent() {
  const QNetworkRequest request = buildRequest();
  logRequest(request);

  m_connected = false;
  m_bodySent = false;
  m_sendTimer.stop();
  m_connectDeadline = QDeadlineTimer(m_config.connectTimeoutMs);
  arm(m_connectTimer, m_connectDeadline);
  if (usesStreamUpload()) {
    startStreamUpload(request);
    return;
  }
  m_reply = sendRequest(request);
  watchReply();
}

bool HttpClientCall::usesStreamUpload() const {
  // Qt's own upload hands a device's bytes between threads in small pieces;
  // a file's body is sent from here instead, several times faster.
  return m_options.stream && !m_options.stream->isSequential() && m_declaredLength >= 0 &&
         HttpStreamUpload::canSend(m_url);
}

void HttpClientCall::startStreamUpload(const QNetworkRequest &request) {
  QList<QPair<QByteArray, QByteArray>> headers;
  for (const QByteArray &name : request.rawHeaderList())
    headers.append({name, request.rawHeader(name)});
  m_upload = new HttpStreamUpload(m_url, m_method, headers, m_options.stream, m_declaredLength, m_config.maxAnswerBytes,
                                  m_options.expectedCertificateSha256, this);
  connect(m_upload, &HttpStreamUpload::encrypted, this, &HttpClientCall::onConnected);
  connect(m_upload, &HttpStreamUpload::uploadProgress, this, &HttpClientCall::onUploadProgress);
  connect(m_upload, &HttpStreamUpload::bodySent, this, &HttpClientCall::onBodySent);
  connect(m_upload, &HttpStreamUpload::answered, this, [this](const ClientResponse &answer) {
    dropStreamUpload();
    handleResponse(answer);
  });
  connect(m_upload, &HttpStreamUpload::failed, this, [this](ClientError::Kind kind, const QString &reason) {
    fail(ClientError(kind, http_client_log::redactText(reason)));
  });
  m_upload->start();
}

void HttpClientCall::dropStreamUpload() {
  if (HttpStreamUpload *upload = m_upload) {
    m_upload = nullptr;
    disconnect(upload, nullptr, this, nullptr);
    upload->abort();
    upload->deleteLater();
  }
}

QNetworkRequest HttpClientCall::buildRequest() const {
  QNetworkRequest request(m_url);
  // Peers speak HTTP/1.1 only.
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  // Redirects are followed here: Qt's own following at times sends the
  // redirected request a second time on the same connection.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  // Peers present fresh self-signed certificates; there is nothing to verify.
  request.setSslConfiguration(m_tls);
  request.setRawHeader("Content-Type", kDefaultContentType);
  for (const auto &[name, value] : m_options.headers)
    request.setRawHeader(name, value);
  // Otherwise Qt reads a sequential stream whole into memory before sending.
  if (m_options.stream && m_declaredLength >= 0)
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
  request.setAttribute(QNetworkRequest::ConnectionCacheExpiryTimeoutSecondsAttribute, kIdleConnectionSeconds);
  // Qt keys its connections by this name too; certificates are not verified
  // by name, so it only keeps a connection checked for one fingerprint from
  // serving a request that expects another.
  if (!m_options.expectedCertificateSha256.isEmpty())
    request.setPeerVerifyName(QStringLiteral("pin-") +
                              QString::fromLatin1(m_options.expectedCertificateSha256.left(kPinTagBytes).toHex()));
  return request;
}

QNetworkReply *HttpClientCall::sendRequest(const QNetworkRequest &request) {
  const bool hasBodySource = m_options.stream || !m_body.isEmpty();
  if (m_method == "GET" && !hasBodySource)
    return m_manager->get(request);
  if (m_options.stream)
    return m_manager->sendCustomRequest(request, m_method, m_options.stream);
  return m_manager->sendCustomRequest(request, m_method, m_body);
}

void HttpClientCall::watchReply() {
  QNetworkReply *reply = m_reply;
  // Beyond this Qt stops reading from the socket, so a larger answer never
  // sits in memory whole; the check on readyRead then ends the request.
  reply->setReadBufferSize(m_config.maxAnswerBytes + 1);
  connect(reply, &QNetworkReply::sslErrors, this, [reply](const QList<QSslError> &) { reply->ignoreSslErrors(); });
  // Qt waits for this handler before it writes the request.
  connect(reply, &QNetworkReply::encrypted, this, &HttpClientCall::onEncrypted);
  connect(reply, &QNetworkReply::requestSent, this, &HttpClientCall::onRequestSent);
  connect(reply, &QNetworkReply::uploadProgress, this, &HttpClientCall::onUploadProgress);
  // An answer means the request went out in full.
  connect(reply, &QNetworkReply::metaDataChanged, this, &HttpClientCall::onBodySent);
  connect(reply, &QNetworkReply::readyRead, this, &HttpClientCall::onBodySent);
  connect(reply, &QNetworkReply::metaDataChanged, this, &HttpClientCall::checkAnswerSize);
  connect(reply, &QNetworkReply::readyRead, this, &HttpClientCall::checkAnswerSize);
  connect(reply, &QNetworkReply::finished, this, &HttpClientCall::onReplyFinished);
}

void HttpClientCall::onEncrypted() {
  if (m_finished || !m_reply)
    return;
  m_certificate = certificateSha256(m_reply->sslConfiguration().peerCertificate());
  if (failIfCertificateMismatch())
    return;
  onConnected();
}

bool HttpClientCall::failIfCertificateMismatch() {
  const QByteArray &expected = m_options.expectedCertificateSha256;
  if (expected.isEmpty() || m_certificate == expected)
    return false;
  fail(ClientError(ClientError::Kind::certificateMismatch,
                   QStringLiteral("the server at %1 presented another certificate than expected").arg(m_url.host())));
  return true;
}

void HttpClientCall::checkAnswerSize() {
  if (m_finished || !m_reply)
    return;
  const QVariant declared = m_reply->header(QNetworkRequest::ContentLengthHeader);
  const qint64 size = qMax(declared.isValid() ? declared.toLongLong() : 0, m_reply->bytesAvailable());
  if (size > m_config.maxAnswerBytes)
    failTooLarge();
}

void HttpClientCall::failTooLarge() {
  fail(ClientError(ClientError::Kind::invalidResponse,
                   QStringLiteral("the answer is larger than %1 bytes").arg(m_config.maxAnswerBytes)));
}

void HttpClientCall::onConnected() {
  if (m_connected || m_finished)
    return;
  m_connected = true;
  m_connectTimer.stop();
  if (m_bodySent)
    return;
  m_sendDeadline = QDeadlineTimer(m_config.sendTimeoutMs);
  arm(m_sendTimer, m_sendDeadline);
}

void HttpClientCall::onBodySent() {
  if (m_finished)
    return;
  onConnected();
  m_bodySent = true;
  m_sendTimer.stop();
}

void HttpClientCall::onRequestSent() {
  // A reused keep-alive connection shows no handshake; the request going out
  // is the proof that it is open. Without a body (or with one of unknown size,
  // where progress has no end) that is also the whole request.
  onConnected();
  if (m_declaredLength <= 0)
    onBodySent();
}

void HttpClientCall::onUploadProgress(qint64 sent, qint64 total) {
  // Qt reports (0, 0) as the upload ends; that is no progress.
  if (m_finished || (sent == 0 && total == 0))
    return;
  if (sent > 0)
    onConnected();
  const qint64 declared = m_declaredLength >= 0 ? m_declaredLength : total;
  if (declared > 0 && sent >= declared)
    onBodySent();
  if (m_options.onSendProgress && declared > 0)
    m_options.onSendProgress(sent, declared); // may cancel this very call
}

void HttpClientCall::arm(QTimer &timer, const QDeadlineTimer &deadline) {
  // QTimer takes an int; longer time-outs are waited for in steps.
  const qint64 remaining = qBound<qint64>(0, deadline.remainingTime(), qint64{std::numeric_limits<int>::max()});
  timer.start(static_cast<int>(remaining));
}

void HttpClientCall::onConnectTimerTick() {
  if (!m_connectDeadline.hasExpired()) {
    arm(m_connectTimer, m_connectDeadline);
    return;
  }
  fail(ClientError(ClientError::Kind::connectTimeout,
                   QStringLiteral("not connected within %1 ms").arg(m_config.connectTimeoutMs)));
}

void HttpClientCall::onSendTimerTick() {
  if (!m_sendDeadline.hasExpired()) {
    arm(m_sendTimer, m_sendDeadline);
    return;
  }
  fail(ClientError(ClientError::Kind::sendTimeout,
                   QStringLiteral("request not sent within %1 ms").arg(m_config.sendTimeoutMs)));
}

void HttpClientCall::onReplyFinished() {
  if (m_finished || !m_reply)
    return;
  QNetworkReply *reply = m_reply;
  const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  const int status = statusAttribute.isValid() ? statusAttribute.toInt() : 0;
  const QNetworkReply::NetworkError error = reply->error();
  // No HTTP answer at all, or a good status cut short (e.g. the peer closed mid-body).
  if (status == 0 || (isSuccess(status) && error != QNetworkReply::NoError)) {
    fail(ClientError(ClientError::Kind::other, http_client_log::redactText(reply->errorString())));
    return;
  }
  if (reply->bytesAvailable() > m_config.maxAnswerBytes) {
    failTooLarge();
    return;
  }
  if (m_certificate.isEmpty())
    m_certificate = certificateSha256(reply->sslConfiguration().peerCertificate());
  if (failIfCertificateMismatch())
    return;
  ClientResponse response;
  response.status = status;
  response.headers = reply->rawHeaderPairs();
  response.body = reply->readAll();
  response.certificateSha256 = m_certificate;
  handleResponse(std::move(response));
}

void HttpClientCall::handleResponse(ClientResponse response) {
  const int status = response.status;
  if (followRedirect(response))
    return;
  try {
    response.json = parseJsonBody(response);
  } catch (const JsonFormatError &error) {
    // A refusal stays a refusal, its body kept as bytes; an answer taken as
    // success must be what it says it is.
    if (isSuccess(status)) {
      const QString why = QStringLiteral("the answer is not readable JSON: ") + QString::fromUtf8(error.what());
      fail(ClientError(ClientError::Kind::invalidResponse, why, std::move(response)));
      return;
    }
  }
  if (isSuccess(status))
    succeed(std::move(response));
  else
    fail(ClientError::badResponse(std::move(response)));
}

bool HttpClientCall::followRedirect(const ClientResponse &response) {
  if (std::find(kRedirectStatuses.cbegin(), kRedirectStatuses.cend(), response.status) == kRedirectStatuses.cend())
    return false;
  const QByteArray location = response.header("Location");
  if (location.isEmpty() || m_redirects >= kMaxRedirects)
    return false;
  const QUrl next = m_url.resolved(QUrl(QString::fromUtf8(location), QUrl::TolerantMode));
  const QString scheme = next.scheme();
  // Never from https down to plain http.
  if (!next.isValid() || next.host().isEmpty() ||
      (scheme != QLatin1String("https") &&
       (scheme != QLatin1String("http") || m_url.scheme() == QLatin1String("https"))))
    return false;

  const bool keepsMethod = response.status == 307 || response.status == 308;
  if (keepsMethod && m_options.stream && !m_options.stream->reset())
    return false; // the body cannot be sent again
  if (!keepsMethod && m_method != "GET" && m_method != "HEAD") {
    // As browsers do: the next request fetches the new location.
    m_method = QByteArrayLiteral("GET");
    m_options.json.reset();
    m_options.stream = nullptr;
    m_options.bytes.clear();
    m_body.clear();
    m_declaredLength = 0;
    m_options.headers.removeIf([](const QPair<QByteArray, QByteArray> &header) {
      return header.first.compare("Content-Length", Qt::CaseInsensitive) == 0;
    });
  }

  ++m_redirects;
  log(QStringLiteral("HTTP %1, redirect %2 of %3 to %4")
          .arg(response.status)
          .arg(m_redirects)
          .arg(kMaxRedirects)
          .arg(http_client_log::redactUrl(next.toString())));
  if (QNetworkReply *reply = m_reply) {
    m_reply = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    reply->deleteLater();
  }
  dropStreamUpload();
  m_url = next;
  m_rawUrl = next.toString();
  m_certificate.clear();
  sendCurrent();
  return true;
}

void HttpClientCall::succeed(ClientResponse response) {
  if (m_finished)
    return;
  tearDown();
  logResponse(response, false);
  m_outcome->succeed(std::move(response));
  done();
}

void HttpClientCall::fail(const ClientError &error) {
  if (m_finished)
    return;
  tearDown();
  log(QString::fromLatin1(m_method) + QLatin1Char(' ') + http_client_log::redactUrl(m_rawUrl) +
          QStringLiteral(" failed: ") + error.toString(),
      true);
  if (error.response())
    logResponse(*error.response(), true);
  m_outcome->fail(error);
  done();
}

void HttpClientCall::tearDown() {
  m_finished = true;
  m_connectTimer.stop();
  m_sendTimer.stop();
  if (m_options.cancelToken)
    disconnect(m_options.cancelToken.get(), nullptr, this, nullptr);
  if (QNetworkReply *reply = m_reply) {
    m_reply = nullptr;
    // Disconnect first: aborting emits finished() synchronously.
    disconnect(reply, nullptr, this, nullptr);
    if (reply->isRunning())
      reply->abort();
    reply->deleteLater();
  }
  dropStreamUpload();
}

void HttpClientCall::done() {
  Q_EMIT finished(this);
  deleteLater();
}

void HttpClientCall::log(const QString &text, bool isError) const {
  if (!m_config.logging)
    return;
  for (const QString &line : http_client_log::wrap(text)) {
    if (isError)
      logger.error(line);
    else
      logger.info(line);
  }
}

void HttpClientCall::logRequest(const QNetworkRequest &request) const {
  if (!m_config.logging)
    return;
  log(QStringLiteral("HTTP ") + QString::fromLatin1(m_method) + QLatin1Char(' ') +
      http_client_log::redactUrl(m_rawUrl));
  QList<QPair<QByteArray, QByteArray>> headers;
  for (const QByteArray &name : request.rawHeaderList())
    headers.append({name, request.rawHeader(name)});
  log(QStringLiteral("Request headers: ") + headersText(headers));
  if (m_options.json)
    log(QStringLiteral("Request body: ") + jsonText(*m_options.json));
  else if (m_options.stream)
    log(QStringLiteral("Request body: stream of %1 bytes")
            .arg(m_declaredLength >= 0 ? QString::number(m_declaredLength) : QStringLiteral("unknown")));
  else if (!m_body.isEmpty())
    log(QStringLiteral("Request body: %1 bytes").arg(m_body.size()));
}

void HttpClientCall::logResponse(const ClientResponse &response, bool isError) const {
  if (!m_config.logging)
    return;
  log(QStringLiteral("HTTP %1 from %2").arg(response.status).arg(http_client_log::redactUrl(m_rawUrl)), isError);
  log(QStringLiteral("Response headers: ") + headersText(response.headers), isError);
  log(QStringLiteral("Response body: ") + responseBodyForLog(response), isError);
}

QString HttpClientCall::responseBodyForLog(const ClientResponse &response) const {
  // That answer maps file ids to upload tokens.
  const bool holdsTokens = m_url.path().endsWith(QLatin1String(kSendRequestSuffix));
  if (holdsTokens) {
    if (response.json)
      return jsonText(http_client_log::redactStrings(*response.json));
    try {
      return jsonText(http_client_log::redactStrings(json_read::parse(response.body)));
    } catch (const JsonFormatError &) {
      return QStringLiteral("%1 bytes, not readable JSON").arg(response.body.size());
    }
  }
  if (response.json)
    return jsonText(*response.json);
  if (response.body.size() > kMaxLoggedBodyBytes)
    return QString::fromUtf8(response.body.left(kMaxLoggedBodyBytes)) +
           QStringLiteral("… (%1 bytes in all)").arg(response.body.size());
  return QString::fromUtf8(response.body);
}
