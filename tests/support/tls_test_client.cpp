/*
 * Drives one TLS connection byte by byte. Whatever arrives is gathered in m_received, and
 * readResponse takes one complete response off its front, leaving later bytes for the next call.
 * Waiting runs a nested event loop, which is also what delivers the socket's signals. A streamed
 * body is pushed by topUp, first from startStreaming and then whenever the socket reports that it
 * has written something.
 */
#include "support/tls_test_client.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QTimer>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <limits>
#include <zlib.h>

namespace http = boost::beast::http;

namespace {

constexpr qint64 kStreamWindowBytes = 1024 * 1024;
constexpr qsizetype kStreamBlockBytes = 64 * 1024;
constexpr int kPollMs = 5;

} // namespace

QByteArray TlsTestClient::Response::header(QByteArrayView lowerName) const {
  for (const auto &[name, value] : headers) {
    if (name == lowerName)
      return value;
  }
  return {};
}

bool TlsTestClient::Response::hasHeader(QByteArrayView lowerName) const {
  for (const auto &header : headers) {
    if (header.first == lowerName)
      return true;
  }
  return false;
}

TlsTestClient::TlsTestClient(quint16 port, QObject *parent) : QObject(parent), m_port(port) {
  m_socket.setProxy(QNetworkProxy::NoProxy); // straight to 127.0.0.1, whatever the environment says
  m_socket.setPeerVerifyMode(QSslSocket::VerifyNone);
  connect(&m_socket, &QSslSocket::sslErrors, &m_socket, [this] { m_socket.ignoreSslErrors(); });
  connect(&m_socket, &QSslSocket::readyRead, this, [this] { m_received += m_socket.readAll(); });
  // topUp limits plain and encrypted bytes together, so progress in either queue can make room for
  // another block.
  connect(&m_socket, &QSslSocket::bytesWritten, this, &TlsTestClient::topUp);
  connect(&m_socket, &QSslSocket::encryptedBytesWritten, this, &TlsTestClient::topUp);
}

// The condition is tested before the deadline, so it runs at least once, and one that came true
// during the last poll still counts.
bool TlsTestClient::waitFor(const std::function<bool()> &done, int timeoutMs) {
  const QDeadlineTimer deadline(timeoutMs);
  while (!done()) {
    if (deadline.hasExpired())
      return false;
    // A short poll inside a real event loop: sockets progress at full speed
    // and the condition is still checked often.
    QEventLoop loop;
    QTimer::singleShot(kPollMs, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

bool TlsTestClient::connectEncrypted(int timeoutMs, const QHostAddress &source) {
  // The source address has to be bound before the connection starts.
  if (!source.isNull() && !m_socket.bind(source))
    return false;
  m_socket.connectToHostEncrypted(QHostAddress(QHostAddress::LocalHost).toString(), m_port);
  // A failed attempt falls back to UnconnectedState, which ends the wait early; the second
  // isEncrypted() then tells success from failure.
  return waitFor([this] { return m_socket.isEncrypted() || m_socket.state() == QAbstractSocket::UnconnectedState; },
                 timeoutMs) &&
         m_socket.isEncrypted();
}

void TlsTestClient::send(const QByteArray &bytes) { m_socket.write(bytes); }

std::optional<TlsTestClient::Response> TlsTestClient::readResponse(bool toHead, int timeoutMs) {
  std::optional<Response> response;
  // Parses from the start of m_received with a new parser each time and removes nothing until a
  // response is complete, so an incomplete one is simply tried again when more has arrived.
  const auto tryParse = [&] {
    if (m_received.isEmpty())
      return false;
    http::response_parser<http::string_body> parser;
    // Without eager the parser would stop after the header and leave the body unread in this
    // single put.
    parser.eager(true);
    parser.skip(toHead);
    // Beast's default limit would reject large bodies.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(1024 * 1024);
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::const_buffer(m_received.constData(), m_received.size()), ec);
    if (ec || !parser.is_done())
      return false;
    Response parsed;
    parsed.status = int(parser.get().result_int());
    for (const auto &field : parser.get()) {
      const auto name = field.name_string();
      const auto value = field.value();
      parsed.headers.append({QByteArray(name.data(), qsizetype(name.size())).toLower(),
                             QByteArray(value.data(), qsizetype(value.size()))});
    }
    const std::string &body = parser.get().body();
    parsed.body = QByteArray(body.data(), qsizetype(body.size()));
    // Only the bytes of this response go; the start of a following one stays buffered.
    m_received.remove(0, qsizetype(used));
    response = std::move(parsed);
    return true;
  };
  waitFor([&] { return tryParse() || m_socket.state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
  if (!response)
    tryParse();
  return response;
}

bool TlsTestClient::waitForDisconnected(int timeoutMs) {
  return waitFor([this] { return m_socket.state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
}

void TlsTestClient::startStreaming(qint64 total, bool chunked) {
  m_streamTotal = total;
  m_streamed = 0;
  m_streamChunked = chunked;
  // Starts the checksum at zlib's initial value; this must come before topUp, which already adds
  // the first blocks.
  m_crc = crc32(0L, Z_NULL, 0);
  topUp();
}

// -1 means no stream, so topUp returns at once. Blocks already queued in the socket still go out,
// and the count and checksum keep their values.
void TlsTestClient::stopStreaming() { m_streamTotal = -1; }

// Each byte depends only on its position, so a receiver can check any range by itself. Position 0
// gives 0, position 1 gives 131, and position 8192 gives 7, because its product is a multiple of
// 256 and only the second term remains.
QByteArray TlsTestClient::patternBytes(qint64 offset, qsizetype size) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qsizetype i = 0; i < size; ++i) {
    const quint64 position = quint64(offset + i);
    // Varies with both low and high bits, so a lost or repeated block shows.
    bytes[i] = char((position * 131 + (position >> 13) * 7 + (position >> 23)) & 0xff);
  }
  return bytes;
}

void TlsTestClient::topUp() {
  if (m_streamTotal < 0 || m_socket.state() != QAbstractSocket::ConnectedState)
    return;
  // The limit is checked before each block, so the queue can pass 1 MiB by about one block.
  while (m_streamed < m_streamTotal &&
         m_socket.bytesToWrite() + m_socket.encryptedBytesToWrite() < kStreamWindowBytes) {
    const auto size = qsizetype(qMin<qint64>(kStreamBlockBytes, m_streamTotal - m_streamed));
    const QByteArray block = patternBytes(m_streamed, size);
    // The checksum covers the body alone, not the chunk framing, so it can be compared with what
    // the server decoded.
    m_crc = crc32(m_crc, reinterpret_cast<const Bytef *>(block.constData()), uInt(block.size()));
    // The chunk length is in hex: a full block of 65536 bytes is announced as "10000".
    if (m_streamChunked)
      m_socket.write(QByteArray::number(size, 16) + "\r\n" + block + "\r\n");
    else
      m_socket.write(block);
    m_streamed += size;
    if (m_streamChunked && m_streamed == m_streamTotal)
      m_socket.write("0\r\n\r\n");
  }
}
