#pragma once

#include "net/byte_stream.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <deque>
#include <memory>

class QSocketNotifier;
struct ssl_st;
struct ssl_ctx_st;

// An OpenSSL context shared by many TlsStreams.
class TlsContext final {
public:
  // For connecting to peers: any certificate is accepted (peers present
  // fresh self-signed ones), TLS 1.2 or newer.
  static std::shared_ptr<TlsContext> client();
  // For serving with this certificate and key (PEM); throws
  // std::runtime_error when OpenSSL refuses them.
  static std::shared_ptr<TlsContext> server(const QByteArray &certificatePem, const QByteArray &privateKeyPem);

  TlsContext(const TlsContext &) = delete;
  TlsContext &operator=(const TlsContext &) = delete;
  ~TlsContext();
  ssl_ctx_st *handle() const { return m_context; }

private:
  explicit TlsContext(ssl_ctx_st *context) : m_context(context) {}
  ssl_ctx_st *m_context;
};

// A TLS connection over a plain socket that OpenSSL reads and writes itself,
// driven by the event loop. Decrypted bytes wait in blocks of up to
// kReadBlockBytes, handed out without copying; reading ahead stops at the
// read buffer size, which is the back-pressure on the peer. Written data is
// queued and sent as the socket takes it.
class TlsStream final : public ByteStream {
  Q_OBJECT

public:
  enum class State { connecting, handshaking, encrypted, closing, closed };

  static constexpr qint64 kDefaultReadBufferBytes = 1024 * 1024;
  static constexpr qsizetype kReadBlockBytes = 256 * 1024;
  // A write this large makes the stream gather its records and hand them to
  // the socket up to kGatheredWriteBytes at a time: one system call and a
  // few large packets instead of one call and packet per 16 KiB record. Only
  // streams that send that much pay for the buffer.
  static constexpr qint64 kGatherFromBytes = 64 * 1024;
  static constexpr qint64 kGatheredWriteBytes = 256 * 1024;

  // Connects to address:port and handshakes as the client.
  TlsStream(const QHostAddress &address, quint16 port, std::shared_ptr<TlsContext> context, QObject *parent = nullptr);
  // Takes over an accepted socket and handshakes as the server.
  TlsStream(qintptr socketDescriptor, std::shared_ptr<TlsContext> context, QObject *parent = nullptr);
  ~TlsStream() override;

  State state() const { return m_state; }
  bool isEncrypted() const { return m_state == State::encrypted; }
  bool isClosed() const override { return m_state == State::closed; }
  QHostAddress peerAddress() const override { return m_peer; }
  // Why the stream closed, when it was not an orderly close; else empty.
  QString errorString() const { return m_error; }
  // SHA-256 of the DER form of the peer's certificate (32 bytes); empty
  // before the handshake or when the peer presented none.
  QByteArray peerCertificateSha256() const;

  void setReadBufferSize(qint64 bytes) override;
  void setReadLowWater(qint64 bytes) override;
  qint64 heldBackBytes() const override;
  qint64 bytesAvailable() const override { return m_buffered; }
  // Up to maxBytes of what has arrived; empty when nothing has. Bytes that
  // arrived before the stream closed can still be read.
  QByteArray read(qint64 maxBytes) override;

  void write(QByteArray data) override;
  qint64 bytesToWrite() const override { return m_toWrite; }

  // Closes once everything queued is written, with a TLS close_notify.
  void disconnectFromHost() override;
  // Closes at once; what is queued is dropped.
  void abort() override;

Q_SIGNALS:
  void encrypted();
  void bytesWritten(qint64 bytes);

private:
  void createNotifiers();
  void startHandshake(bool asClient);
  void watch(bool read, bool write);
  void onReadable();
  void onWritable();
  void finishConnect();
  void doHandshake();
  void readFromSocket();
  void flush();
  void gatherWrites();
  // Nothing queued, nor gathered and waiting for the socket.
  bool allWritten() const;
  void reportWritten();
  void finishClose();
  void fail(const QString &reason);
  void close(const QString &reason);
  QString sslErrorText(int result, const char *what);

  std::shared_ptr<TlsContext> m_context;
  qintptr m_socket;
  ssl_st *m_ssl = nullptr;
  QSocketNotifier *m_readNotifier = nullptr;
  QSocketNotifier *m_writeNotifier = nullptr;
  State m_state = State::closed;
  QHostAddress m_peer;
  QString m_error;

  std::deque<QByteArray> m_readBlocks;
  QByteArray m_fillBlock; // the block OpenSSL decrypts into
  qsizetype m_fillUsed = 0;
  qint64 m_buffered = 0;
  qint64 m_readBufferSize = kDefaultReadBufferBytes;
  int m_readLowWater = 1;
  bool m_readPaused = false;
  bool m_readWantsWrite = false;
  bool m_reading = false;

  std::deque<QByteArray> m_writeQueue;
  qsizetype m_writeOffset = 0; // into the front block
  qint64 m_toWrite = 0;
  qint64 m_unreported = 0;
  bool m_reportQueued = false;
  bool m_writeWantsRead = false;
  bool m_flushing = false;
  bool m_gathering = false; // records are gathered before they go to the socket
};
