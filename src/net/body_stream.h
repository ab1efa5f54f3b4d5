#pragma once

#include "net/body_stream_error.h"
#include "net/payload_too_large.h"

#include <QByteArray>
#include <QCoroTask>

#include <functional>
#include <optional>

// The body of one request, handed to the route handler in chunks. The
// connection reads from the network only when the handler asks for the next
// chunk, so a handler that writes each chunk away keeps memory flat.
class BodyStream final {
public:
  // Yields the next chunk, or nullopt once the body has ended.
  using PullFunction = std::function<QCoro::Task<std::optional<QByteArray>>()>;
  // Whether the source has delivered the whole body already.
  using DoneFunction = std::function<bool()>;

  BodyStream(PullFunction pull, DoneFunction done, std::optional<quint64> declaredLength = std::nullopt);
  // A body that is already in memory, e.g. for exercising a handler directly.
  static BodyStream fromBytes(QByteArray body);

  BodyStream(BodyStream &&) = default;
  BodyStream &operator=(BodyStream &&) = default;

  // The next chunk (never empty); nullopt at the end of the body. Throws
  // BodyStreamError when the connection breaks or times out.
  QCoro::Task<std::optional<QByteArray>> next();
  // The whole body; throws PayloadTooLarge as soon as it is known to exceed
  // `limit` bytes.
  QCoro::Task<QByteArray> readAll(qint64 limit);
  bool atEnd() const;
  // Content-Length as the client announced it (0 without a body); none when chunked.
  std::optional<quint64> declaredLength() const { return m_declaredLength; }

private:
  PullFunction m_pull;
  DoneFunction m_done;
  std::optional<quint64> m_declaredLength;
  bool m_finished = false;
};
