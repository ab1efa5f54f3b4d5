/*
 * Queues fed pieces in memory and hands them out through read with a running count of unread
 * bytes, while written data gathers in one buffer.
 */
#include "net/memory_stream.h"

#include <utility>

MemoryStream::MemoryStream(QHostAddress peer, QObject *parent) : ByteStream(parent), m_peer(std::move(peer)) {}

void MemoryStream::feed(QByteArray piece) {
  if (m_closed || piece.isEmpty())
    return;
  m_buffered += piece.size();
  m_pieces.push_back(std::move(piece));
  Q_EMIT readyRead();
}

void MemoryStream::closeFromPeer() { close(false); }

QByteArray MemoryStream::read(qint64 maxBytes) {
  if (maxBytes <= 0 || m_pieces.empty())
    return {};
  QByteArray &front = m_pieces.front();
  QByteArray out;
  if (front.size() <= maxBytes) {
    out = std::move(front);
    m_pieces.pop_front();
  } else {
    // From a front piece of 10 bytes, a read of 4 returns 4 and leaves 6 for the next read.
    out = front.left(maxBytes);
    front.remove(0, maxBytes);
  }
  m_buffered -= out.size();
  return out;
}

void MemoryStream::write(QByteArray data) {
  if (!m_closed)
    m_written += data;
}

void MemoryStream::close(bool here) {
  if (m_closed)
    return;
  // Set before the signal, so a slot that calls close again returns early.
  m_closed = true;
  m_closedHere = here;
  Q_EMIT disconnected();
}
