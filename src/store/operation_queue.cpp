#include "store/operation_queue.h"

#include <QMetaObject>

void OperationQueue::leave() {
  if (m_waiting.empty()) {
    m_busy = false;
    return;
  }
  // The turn passes straight on, so a step started meanwhile still queues.
  const std::coroutine_handle<> next = m_waiting.front();
  m_waiting.pop_front();
  QMetaObject::invokeMethod(
      &m_context, [next] { next.resume(); }, Qt::QueuedConnection);
}
