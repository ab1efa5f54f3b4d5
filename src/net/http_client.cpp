/*
 * Runs requests as HttpClientCall objects, queued per host. send waits on an outcome that the call
 * fills in; submit starts the call or queues it. When a call finishes, onCallFinished frees its
 * host and schedules startNext, which takes the oldest one waiting. A queue that runs empty is
 * erased, so an entry in m_waiting means that somebody waits.
 */
#include "net/http_client.h"

#include "net/http_client_call.h"
#include "net/http_client_log.h"
#include "net/http_client_outcome.h"
#include "utils/logger.h"

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QPointer>

HttpClient::HttpClient(ClientConfig config, QObject *parent)
    : QObject(parent), m_config(config), m_tls(QSslConfiguration::defaultConfiguration()),
      m_manager(new QNetworkAccessManager(this)) {
  // The handshake accepts any certificate; a request that expects a certain one has its
  // fingerprint compared by the call itself.
  m_tls.setPeerVerifyMode(QSslSocket::VerifyNone);
  // Peers are on the local network; a configured proxy could not reach them.
  m_manager->setProxy(QNetworkProxy::NoProxy);
}

// Fails the open calls first, so their callers are not left waiting on outcomes nobody fills.
HttpClient::~HttpClient() { close(); }

QCoro::Task<ClientResponse> HttpClient::get(QString url, RequestOptions options) {
  return send(QByteArrayLiteral("GET"), std::move(url), std::move(options));
}

QCoro::Task<ClientResponse> HttpClient::post(QString url, RequestOptions options) {
  return send(QByteArrayLiteral("POST"), std::move(url), std::move(options));
}

QCoro::Task<ClientResponse> HttpClient::send(QByteArray method, QString url, RequestOptions options) {
  // Only the outcome is touched after the first suspension, so the client may
  // be gone by the time this resumes.
  const auto outcome = std::make_shared<HttpClientOutcome>();
  submit(std::move(method), std::move(url), std::move(options), outcome);
  co_return co_await HttpClientOutcome::Awaiter(outcome);
}

void HttpClient::submit(QByteArray method, QString url, RequestOptions options,
                        const std::shared_ptr<HttpClientOutcome> &outcome) {
  if (m_closed) {
    const ClientError error(ClientError::Kind::other, QStringLiteral("the client is closed"));
    if (m_config.logging)
      logger.error(QString::fromLatin1(method) + QLatin1Char(' ') + http_client_log::redactUrl(url) +
                   QStringLiteral(" refused: ") + error.toString());
    outcome->fail(error);
    return;
  }
  auto *call = new HttpClientCall(m_manager, m_config, m_tls, std::move(method), std::move(url),
                                  std::move(options), outcome, this);
  // Connected before the check below, which can already finish the call. onCallFinished then finds
  // it neither running nor queued and changes nothing.
  connect(call, &HttpClientCall::finished, this, &HttpClient::onCallFinished);
  if (call->failIfUnusable())
    return;

  const QString key = call->hostKey();
  // A free host is not enough: between a call's end and the queued startNext others may still
  // wait, and a new request must not overtake them.
  if (!m_running.contains(key) && m_waiting.value(key).isEmpty()) {
    // Entered before start(), which may fail at once and then looks for this entry.
    m_running.insert(key, call);
    call->start();
  } else {
    m_waiting[key].append(call);
  }
}

void HttpClient::onCallFinished(HttpClientCall *call) {
  const QString key = call->hostKey();
  if (m_running.value(key) == call) {
    m_running.remove(key);
    // Next turn from the event loop, not from inside this call's handlers.
    QMetaObject::invokeMethod(this, [this, key] { startNext(key); }, Qt::QueuedConnection);
    return;
  }
  const auto waiting = m_waiting.find(key);
  if (waiting == m_waiting.end())
    return;
  waiting->removeOne(call);
  if (waiting->isEmpty())
    m_waiting.erase(waiting);
}

void HttpClient::startNext(const QString &hostKey) {
  // A new request may have taken the free host since this turn was scheduled; its own end
  // schedules the next one.
  if (m_closed || m_running.contains(hostKey))
    return;
  const auto waiting = m_waiting.find(hostKey);
  if (waiting == m_waiting.end())
    return;
  HttpClientCall *call = waiting->takeFirst();
  if (waiting->isEmpty())
    m_waiting.erase(waiting);
  m_running.insert(hostKey, call);
  call->start();
}

void HttpClient::close() {
  // Set first, so requests made while the calls below fail are refused and a startNext already
  // scheduled does nothing.
  m_closed = true;
  // Collected first: failing a call edits the queues.
  QList<QPointer<HttpClientCall>> calls;
  for (HttpClientCall *call : std::as_const(m_running))
    calls.append(call);
  for (const QList<HttpClientCall *> &queue : std::as_const(m_waiting)) {
    for (HttpClientCall *call : queue)
      calls.append(call);
  }
  for (const QPointer<HttpClientCall> &call : std::as_const(calls)) {
    // Null if the call was deleted while earlier ones were failing.
    if (call)
      call->fail(ClientError(ClientError::Kind::cancelled, QStringLiteral("the client was closed")));
  }
}
