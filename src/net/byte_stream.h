#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

// The bytes of one connection as the server reads and writes them. TlsStream
// carries them over the network; MemoryStream hands over bytes a test or a
// fuzzer holds, so the same request reading runs without a socket. Reads hand
// out the stream's own blocks where they fit, without copying.
class ByteStream : public QObject {
  Q_OBJECT

public:
  using QObject::QObject;

  virtual QHostAddress peerAddress() const = 0;
  // Closed by either side; bytes that arrived before can still be read.
  virtual bool isClosed() const = 0;

  // Bounds what is read ahead while nobody reads.
  virtual void setReadBufferSize(qint64 bytes) = 0;
  // readyRead waits until this many bytes have arrived, or the stream
  // closed (1 by default). Only for a reader that knows at least so many
  // more are on the way: fewer are otherwise never reported.
  virtual void setReadLowWater(qint64 bytes) { Q_UNUSED(bytes); }
  // Bytes that arrived but wait for the low-water mark, unreported.
  virtual qint64 heldBackBytes() const { return 0; }
  virtual qint64 bytesAvailable() const = 0;
  // Up to maxBytes of what has arrived; empty when nothing has.
  virtual QByteArray read(qint64 maxBytes) = 0;

  virtual void write(QByteArray data) = 0;
  virtual qint64 bytesToWrite() const = 0;

  // Closes once everything queued is written.
  virtual void disconnectFromHost() = 0;
  // Closes at once; what is queued is dropped.
  virtual void abort() = 0;

Q_SIGNALS:
  void readyRead();
  // The stream closed, by either side or on an error; emitted once.
  void disconnected();
};
