#include "net/http_client_outcome.h"

#include <QCoreApplication>
#include <QMetaObject>

void HttpClientOutcome::succeed(ClientResponse response) {
  if (m_done)
    return;
  m_response = std::move(response);
  finish();
}

void HttpClientOutcome::fail(ClientError error) {
  if (m_done)
    return;
  m_error = std::move(error);
  finish();
}

ClientResponse HttpClientOutcome::Awaiter::await_resume() const {
  if (m_outcome->m_error)
    throw *m_outcome->m_error;
  return std::move(*m_outcome->m_response);
}

void HttpClientOutcome::finish() {
  m_done = true;
  if (!m_waiter)
    return; // the coroutine has not suspended yet and will not need to
  const std::coroutine_handle<> waiter = std::exchange(m_waiter, nullptr);
  QCoreApplication *app = QCoreApplication::instance();
  if (!app) {
    waiter.resume();
    return;
  }
  // Resuming here could run the caller's next request inside a signal handler
  // of this one (or of a cancel token still notifying others).
  QMetaObject::invokeMethod(app, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
}
