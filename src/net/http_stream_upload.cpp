#include "net/http_stream_upload.h"

#include "net/gzip.h"
#include "net/tls_stream.h"
#include "utils/off_loop.h"

#include <QFileDevice>
#include <QFutureWatcher>
#include <QHostAddress>
#include <QIODevice>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#ifndef _WIN32
#include <cerrno>
#include <unistd.h>
#endif

namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

constexpr int kDefaultHttpsPort = 443;
constexpr std::uint32_t kMaxAnswerHeadBytes = 64 * 1024;

QByteArray toBytes(std::string_view text) { return QByteArray(text.data(), qsizetype(text.size())); }

// One context for every upload: making one is not free.
std::shared_ptr<TlsContext> clientContext() {
  static const std::shared_ptr<TlsContext> context = TlsContext::client();
  return context;
}

} // namespace

struct HttpStreamUpload::Parser {
  explicit Parser(qint64 maxBodyBytes) {
    beast.header_limit(kMaxAnswerHeadBytes);
    // Refused while it arrives, before a larger body is held.
    beast.body_limit(std::uint64_t(qMax<qint64>(0, maxBodyBytes)));
  }
  http::response_parser<http::string_body> beast;
  QByteArray input; // received bytes the parser has not taken yet
};

// A file body read on a pool thread, through a descriptor of its own at
// explicit offsets: the device's position is left alone, and a device the
// caller closes or deletes meanwhile is not touched.
struct HttpStreamUpload::FileSource {
  ~FileSource() {
#ifndef _WIN32
    ::close(descriptor);
#endif
  }
  // Null when the body is not a plain open file (or on Windows): it is then
  // read on the event loop.
  static std::shared_ptr<FileSource> open(QIODevice *body) {
#ifndef _WIN32
    auto *file = qobject_cast<QFileDevice *>(body);
    if (!file || !file->isOpen() || file->isSequential() || file->handle() < 0)
      return nullptr;
    const int descriptor = ::dup(file->handle());
    if (descriptor < 0)
      return nullptr;
    auto source = std::make_shared<FileSource>();
    source->descriptor = descriptor;
    source->start = file->pos();
    return source;
#else
    Q_UNUSED(body);
    return nullptr;
#endif
  }
  // Up to `size` bytes from `offset` of the body, read into `block`; fewer
  // only at the file's end or on an error. Runs on a pool thread.
  QByteArray read(qint64 offset, qint64 size, QByteArray block) const {
    block.resize(size);
    qint64 got = 0;
#ifndef _WIN32
    while (got < size) {
      const ssize_t now = ::pread(descriptor, block.data() + got, std::size_t(size - got), off_t(start + offset + got));
      if (now < 0 && errno == EINTR)
        continue;
      if (now <= 0)
        break;
      got += qint64(now);
    }
#endif
    block.truncate(got);
    return block;
  }

  int descriptor = -1;
  qint64 start = 0; // the device's position when the upload began
};

bool HttpStreamUpload::canSend(const QUrl &url) {
  return url.scheme() == QLatin1String("https") && !QHostAddress(url.host()).isNull();
}

HttpStreamUpload::HttpStreamUpload(QUrl url, QByteArray method, QList<QPair<QByteArray, QByteArray>> headers,
                                   QIODevice *body, qint64 length, qint64 maxAnswerBytes,
                                   QByteArray expectedCertificateSha256, QObject *parent)
    : QObject(parent), m_url(std::move(url)), m_method(std::move(method)), m_headers(std::move(headers)), m_body(body),
      m_length(length), m_maxAnswerBytes(maxAnswerBytes), m_expectedCertificate(std::move(expectedCertificateSha256)),
      m_parser(std::make_unique<Parser>(maxAnswerBytes)) {}

HttpStreamUpload::~HttpStreamUpload() { stop(); }

void HttpStreamUpload::start() {
  m_file = FileSource::open(m_body);
  m_stream = new TlsStream(QHostAddress(m_url.host()), quint16(m_url.port(kDefaultHttpsPort)), clientContext(), this);
  connect(m_stream, &TlsStream::encrypted, this, &HttpStreamUpload::onEncrypted);
  connect(m_stream, &TlsStream::bytesWritten, this, &HttpStreamUpload::onBytesWritten);
  connect(m_stream, &TlsStream::readyRead, this, &HttpStreamUpload::onReadyRead);
  connect(m_stream, &TlsStream::disconnected, this, &HttpStreamUpload::onDisconnected);
}

void HttpStreamUpload::abort() {
  m_done = true;
  stop();
}

void HttpStreamUpload::stop() {
  if (!m_stream)
    return;
  TlsStream *stream = std::exchange(m_stream, nullptr);
  stream->disconnect(this);
  stream->abort();
  stream->deleteLater();
}

void HttpStreamUpload::onEncrypted() {
  if (m_done)
    return;
  m_certificate = m_stream->peerCertificateSha256();
  if (!m_expectedCertificate.isEmpty() && m_certificate != m_expectedCertificate) {
    fail(QStringLiteral("the server at %1 presented another certificate than expected").arg(m_url.host()),
         ClientError::Kind::certificateMismatch);
    return;
  }
  Q_EMIT encrypted();
  if (m_done)
    return;
  QByteArray target = m_url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
  if (target.isEmpty())
    target = "/";
  const QHostAddress host(m_url.host());
  const QByteArray hostText = host.protocol() == QAbstractSocket::IPv6Protocol ? '[' + host.toString().toLatin1() + ']'
                                                                               : host.toString().toLatin1();
  QByteArray head = m_method + ' ' + target + " HTTP/1.1\r\nHost: " + hostText;
  if (m_url.port() >= 0)
    head += ':' + QByteArray::number(m_url.port());
  head += "\r\n";
  for (const auto &[name, value] : std::as_const(m_headers)) {
    if (name.compare("Content-Length", Qt::CaseInsensitive) != 0 && name.compare("Host", Qt::CaseInsensitive) != 0 &&
        name.compare("Connection", Qt::CaseInsensitive) != 0)
      head += name + ": " + value + "\r\n";
  }
  head += "Content-Length: " + QByteArray::number(m_length) + "\r\n";
  head += "Accept-Encoding: gzip\r\nConnection: close\r\n\r\n";
  m_headBytes = head.size();
  m_stream->write(std::move(head));
  pump();
}

void HttpStreamUpload::pump() {
  while (!m_done && m_stream && m_queuedBody < m_length && m_stream->bytesToWrite() < kMaxQueuedBytes) {
    if (!m_body) {
      fail(QStringLiteral("the request body is gone"));
      return;
    }
    QByteArray block;
    if (m_file) {
      // The blocks are read ahead; each pumps again once it is in.
      readAhead();
      QFutureWatcher<QByteArray> *next = m_reads.front();
      if (!next->isFinished())
        return;
      block = next->future().takeResult();
      m_reads.pop_front();
      next->deleteLater(); // this may run inside its own signal
      // The next ones are read while this one is encrypted and sent, which
      // write() below starts at once.
      readAhead();
    } else {
      block = m_body->read(qMin(kBlockBytes, m_length - m_queuedBody));
    }
    if (block.isEmpty()) {
      const QString why = m_body->errorString();
      fail(QStringLiteral("the request body ended after %1 of %2 bytes%3")
               .arg(m_queuedBody)
               .arg(m_length)
               .arg(why.isEmpty() || why == QLatin1String("Unknown error") ? QString() : QStringLiteral(": ") + why));
      return;
    }
    m_queuedBody += block.size();
    if (m_file) {
      m_spentBlocks.push_back(block);
      if (int(m_spentBlocks.size()) > kSpentBlocksKept)
        m_spentBlocks.pop_front();
    }
    m_stream->write(std::move(block));
  }
}

void HttpStreamUpload::readAhead() {
  while (int(m_reads.size()) < kReadsAhead && m_readOffset < m_length) {
    const qint64 size = qMin(kBlockBytes, m_length - m_readOffset);
    auto *watcher = new QFutureWatcher<QByteArray>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, &HttpStreamUpload::pump);
    // A block the stream has let go of is read into again; a new one is
    // made here, not on the pool thread, so it comes from and returns to
    // this thread's heap.
    QByteArray block;
    if (!m_spentBlocks.empty() && m_spentBlocks.front().isDetached()) {
      block = std::move(m_spentBlocks.front());
      m_spentBlocks.pop_front();
    } else {
      block = QByteArray(kBlockBytes, Qt::Uninitialized);
    }
    watcher->setFuture(runOffLoop([file = m_file, offset = m_readOffset, size, block = std::move(block)]() mutable {
      return file->read(offset, size, std::move(block));
    }));
    m_reads.push_back(watcher);
    m_readOffset += size;
  }
}

void HttpStreamUpload::onBytesWritten(qint64 bytes) {
  if (m_done)
    return;
  m_written += bytes;
  const qint64 sent = qBound<qint64>(0, m_written - m_headBytes, m_length);
  if (m_bodySent)
    return;
  if (sent > 0)
    Q_EMIT uploadProgress(sent, m_length); // may abort this upload
  if (m_done)
    return;
  if (m_written >= m_headBytes + m_length) {
    m_bodySent = true;
    Q_EMIT bodySent();
    return;
  }
  pump();
}

void HttpStreamUpload::onReadyRead() {
  while (!m_done && m_stream && m_stream->bytesAvailable() > 0) {
    m_parser->input += m_stream->read(m_stream->bytesAvailable());
    auto &parser = m_parser->beast;
    while (!m_done && !m_parser->input.isEmpty()) {
      error_code ec;
      const std::size_t used =
          parser.put(boost::asio::const_buffer(m_parser->input.constData(), std::size_t(m_parser->input.size())), ec);
      m_parser->input.remove(0, qsizetype(used));
      if (ec == http::error::need_more)
        break;
      if (ec == http::error::body_limit) {
        fail(QStringLiteral("the answer is larger than %1 bytes").arg(m_maxAnswerBytes),
             ClientError::Kind::invalidResponse);
        return;
      }
      if (ec) {
        fail(QStringLiteral("the answer is unreadable: ") + QString::fromStdString(ec.message()));
        return;
      }
      if (!parser.is_done()) {
        if (used == 0)
          break;
        continue;
      }
      const unsigned status = parser.get().result_int();
      if (status >= 100 && status < 200 && status != 101) {
        // An interim answer; the real one follows.
        const QByteArray rest = std::move(m_parser->input);
        m_parser = std::make_unique<Parser>(m_maxAnswerBytes);
        m_parser->input = rest;
        continue;
      }
      finishAnswer();
      return;
    }
  }
}

void HttpStreamUpload::onDisconnected() {
  if (m_done)
    return;
  onReadyRead();
  if (m_done)
    return;
  auto &parser = m_parser->beast;
  if (parser.is_header_done() && !parser.chunked() && !parser.content_length()) {
    error_code ec;
    parser.put_eof(ec); // an answer that lasts until the connection closes
    if (!ec && parser.is_done()) {
      finishAnswer();
      return;
    }
  }
  const QString why = m_stream ? m_stream->errorString() : QString();
  fail(why.isEmpty() ? QStringLiteral("the connection closed before the answer") : why);
}

void HttpStreamUpload::finishAnswer() {
  auto &message = m_parser->beast.get();
  ClientResponse response;
  response.status = int(message.result_int());
  for (const auto &field : message)
    response.headers.append({toBytes(field.name_string()), toBytes(field.value())});
  response.body = toBytes(message.body());
  response.certificateSha256 = m_certificate;
  if (response.header("Content-Encoding").trimmed().compare("gzip", Qt::CaseInsensitive) == 0) {
    std::optional<QByteArray> unpacked = gzipDecompress(response.body, m_maxAnswerBytes);
    if (!unpacked) {
      fail(
          QStringLiteral("the answer's gzip body is unreadable or unpacks to more than %1 bytes").arg(m_maxAnswerBytes),
          ClientError::Kind::invalidResponse);
      return;
    }
    response.body = std::move(*unpacked);
  }
  m_done = true;
  stop();
  Q_EMIT answered(response);
}

void HttpStreamUpload::fail(const QString &reason, ClientError::Kind kind) {
  if (m_done)
    return;
  m_done = true;
  stop();
  Q_EMIT failed(kind, reason);
}
