#pragma once

#include "net/byte_stream.h"

#include <deque>

// A connection whose peer is the program itself: each fed piece is read as
// one block (a read never spans two pieces, as when bytes arrive in separate
// packets), and what the server writes collects in written(). Lets tests and
// fuzzers run the server's request reading without a socket.
class MemoryStream final : public ByteStream {
  Q_OBJECT

public:
  explicit MemoryStream(QHostAddress peer = QHostAddress(QHostAddress::LocalHost), QObject *parent = nullptr);

  // Bytes from the peer; readyRead follows at once. Ignored once closed.
  void feed(QByteArray piece);
  // The peer closes its side: fed bytes stay readable, disconnected follows.
  void closeFromPeer();
  // Everything written so far, taken out.
  QByteArray takeWritten() { return std::exchange(m_written, {}); }
  // Whether this side closed, gracefully or not.
  bool closedHere() const { return m_closedHere; }

  QHostAddress peerAddress() const override { return m_peer; }
  bool isClosed() const override { return m_closed; }
  void setReadBufferSize(qint64) override {}
  qint64 bytesAvailable() const override { return m_buffered; }
  QByteArray read(qint64 maxBytes) override;
  void write(QByteArray data) override;
  qint64 bytesToWrite() const override { return 0; }
  void disconnectFromHost() override { close(true); }
  void abort() override { close(true); }

private:
  void close(bool here);

  QHostAddress m_peer;
  std::deque<QByteArray> m_pieces;
  qint64 m_buffered = 0;
  QByteArray m_written;
  bool m_closed = false;
  bool m_closedHere = false;
};
