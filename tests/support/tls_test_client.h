#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslSocket>

#include <functional>
#include <optional>

// A raw HTTPS client for tests: writes bytes over TLS to 127.0.0.1, reads
// responses with Beast's parser and trusts whatever certificate it is shown.
// Waits run the event loop, so a server in the same thread keeps working.
class TlsTestClient final : public QObject {
  Q_OBJECT

public:
  static constexpr int kDefaultWaitMs = 5000;

  struct Response {
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers; // names lower-cased, in order
    QByteArray body;
    QByteArray header(QByteArrayView lowerName) const;
    bool hasHeader(QByteArrayView lowerName) const;
  };

  explicit TlsTestClient(quint16 port, QObject *parent = nullptr);

  // Runs the event loop until `done` holds or the time is up.
  static bool waitFor(const std::function<bool()> &done, int timeoutMs = kDefaultWaitMs);

  // Connects from `source` (e.g. 127.0.0.2, so that one test can act as
  // several hosts), or from whatever the system picks when it is null.
  bool connectEncrypted(int timeoutMs = kDefaultWaitMs, const QHostAddress &source = {});
  void send(const QByteArray &bytes);
  // One whole response, or none when the connection ends or time runs out
  // first. `toHead` tells the parser that no body follows.
  std::optional<Response> readResponse(bool toHead = false, int timeoutMs = kDefaultWaitMs);
  // Whether the server closed the connection within the time.
  bool waitForDisconnected(int timeoutMs = kDefaultWaitMs);
  bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
  // Bytes received but not yet taken by readResponse.
  QByteArray pending() const { return m_received; }
  QSslSocket &socket() { return m_socket; }

  // Writes `total` generated body bytes as the socket drains, keeping little
  // queued, optionally in chunked framing. The bytes follow patternBytes().
  void startStreaming(qint64 total, bool chunked = false);
  void stopStreaming();
  qint64 streamed() const { return m_streamed; }
  bool streamingDone() const { return m_streamTotal >= 0 && m_streamed == m_streamTotal; }
  // crc32 of the bytes streamed so far.
  quint32 streamedCrc() const { return m_crc; }

  // The generated body content, reproducible from its offset.
  static QByteArray patternBytes(qint64 offset, qsizetype size);

private:
  void topUp();

  QSslSocket m_socket;
  quint16 m_port;
  QByteArray m_received;
  qint64 m_streamTotal = -1;
  qint64 m_streamed = 0;
  bool m_streamChunked = false;
  quint32 m_crc = 0;
};
