/*
 * Serves a request body chunk by chunk from a pull callback, or collects it whole under a limit.
 * readAll draws its chunks through next, so both share one position: what one has taken, the other
 * no longer gets.
 */
#include "net/body_stream.h"

#include <memory>
#include <utility>

namespace {

QCoro::Task<std::optional<QByteArray>> ready(std::optional<QByteArray> chunk) { co_return chunk; }

QString tooLarge(qint64 limit) { return QStringLiteral("The request body exceeds %1 bytes").arg(limit); }

} // namespace

BodyStream::BodyStream(PullFunction pull, DoneFunction done, std::optional<quint64> declaredLength)
    : m_pull(std::move(pull)), m_done(std::move(done)), m_declaredLength(declaredLength) {}

BodyStream BodyStream::fromBytes(QByteArray body) {
  // Shared by both lambdas, so taking the body through the first makes the second report the end.
  auto remaining = std::make_shared<std::optional<QByteArray>>();
  if (!body.isEmpty())
    remaining->emplace(std::move(body));
  const auto length = remaining->has_value() ? quint64((*remaining)->size()) : 0;
  return BodyStream([remaining] { return ready(std::exchange(*remaining, std::nullopt)); },
                    [remaining] { return !remaining->has_value(); }, length);
}

QCoro::Task<std::optional<QByteArray>> BodyStream::next() {
  // Once the end was seen, the source is not pulled again.
  if (m_finished)
    co_return std::nullopt;
  std::optional<QByteArray> chunk = co_await m_pull();
  if (!chunk)
    m_finished = true;
  co_return chunk;
}

QCoro::Task<QByteArray> BodyStream::readAll(qint64 limit) {
  if (m_declaredLength && *m_declaredLength > quint64(limit))
    throw PayloadTooLarge(tooLarge(limit).toStdString());
  QByteArray body;
  while (std::optional<QByteArray> chunk = co_await next()) {
    // Checked before appending: with limit 10 and 8 bytes held, 2 more pass and 3 throw.
    if (body.size() + chunk->size() > limit)
      throw PayloadTooLarge(tooLarge(limit).toStdString());
    body += *chunk;
  }
  co_return body;
}

bool BodyStream::atEnd() const { return m_finished || (m_done && m_done()); }
