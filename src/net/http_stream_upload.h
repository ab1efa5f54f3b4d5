#pragma once

#include "net/client_error.h"
#include "net/client_response.h"

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QUrl>

#include <deque>
#include <memory>

class QIODevice;
template <typename T> class QFutureWatcher;
class TlsStream;

// One request whose body is streamed from a device, on a TLS connection of
// its own: the body goes from the device to the socket in large blocks, as
// fast as the peer takes it, with at most kMaxQueuedBytes waiting in memory
// and, from a file, kReadsAhead more blocks read ahead on pool threads.
// The answer is read while the body is still going out, so an early answer
// (a refusal, say) ends the upload at once. HTTP/1.1, https only, the host
// given as an IP address. The answer's body is read up to maxAnswerBytes
// (also once unpacked); with an expected certificate fingerprint, another
// certificate ends the upload after the handshake, before a byte is written.
class HttpStreamUpload final : public QObject {
  Q_OBJECT

public:
  static constexpr qint64 kBlockBytes = 1024 * 1024;
  static constexpr qint64 kMaxQueuedBytes = 4 * kBlockBytes;
  // Two, so a pool thread that starts late does not hold the body back.
  static constexpr int kReadsAhead = 2;
  // Blocks kept for reading into again once the stream is done with them.
  static constexpr int kSpentBlocksKept = 8;

  // Whether a request to this URL can go this way.
  static bool canSend(const QUrl &url);

  // headers go out as given, after Host; Content-Length is added.
  HttpStreamUpload(QUrl url, QByteArray method, QList<QPair<QByteArray, QByteArray>> headers, QIODevice *body,
                   qint64 length, qint64 maxAnswerBytes, QByteArray expectedCertificateSha256,
                   QObject *parent = nullptr);
  ~HttpStreamUpload() override;

  void start();
  // Stops everything; no signal follows.
  void abort();

Q_SIGNALS:
  // Connected and past the TLS handshake.
  void encrypted();
  // Body bytes the socket has taken, of length.
  void uploadProgress(qint64 sent, qint64 total);
  void bodySent();
  // A complete answer; the connection is closed after it.
  void answered(const ClientResponse &response);
  // kind is other, invalidResponse or certificateMismatch.
  void failed(ClientError::Kind kind, const QString &reason);

private:
  struct Parser;
  struct FileSource;

  void onEncrypted();
  void pump();
  void readAhead();
  void onBytesWritten(qint64 bytes);
  void onReadyRead();
  void onDisconnected();
  void finishAnswer();
  void fail(const QString &reason, ClientError::Kind kind = ClientError::Kind::other);
  void stop();

  QUrl m_url;
  QByteArray m_method;
  QList<QPair<QByteArray, QByteArray>> m_headers;
  QPointer<QIODevice> m_body;
  qint64 m_length;
  qint64 m_maxAnswerBytes;
  QByteArray m_expectedCertificate;
  QByteArray m_certificate; // what the server presented
  qint64 m_headBytes = 0;   // of the written bytes, the head's
  qint64 m_written = 0;     // bytes the socket has taken, head included
  qint64 m_queuedBody = 0;  // body bytes handed to the socket
  bool m_bodySent = false;
  bool m_done = false;
  TlsStream *m_stream = nullptr;
  std::shared_ptr<FileSource> m_file; // the body, when it is a file read off the loop
  // The next blocks, in order, read or being read; each watcher pumps once its block is in.
  std::deque<QFutureWatcher<QByteArray> *> m_reads;
  qint64 m_readOffset = 0; // where the body's next read starts
  // Blocks handed to the stream, oldest first, to be read into again.
  std::deque<QByteArray> m_spentBlocks;
  std::unique_ptr<Parser> m_parser;
};
