/*
 * Local servers for testing clients: one accepts TCP connections and stays silent, the other
 * speaks enough HTTP/1.1 over TLS to record requests and give scripted answers. Each TLS
 * connection has an entry in m_state that holds its unparsed bytes and its progress; onReadyRead
 * cuts requests out of them, passes them to the handler and hands the result to answer, which may
 * go on to streamBody. The entry goes when the socket disconnects, so code that runs after a write
 * or a delay looks it up again. Set the handler and call listen before using url.
 */
#include "support/client_test_servers.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <zlib.h>

#include <memory>
#include <stdexcept>

namespace {
// 86400 seconds, applied both before and after the moment of creation.
constexpr long kCertificateLifetimeSeconds = 24 * 3600;
constexpr int kGzipWindowBits = 15 + 16; // zlib's way of asking for a gzip wrapper
// Streamed bodies go out in chunks of this size, at most kAheadBytes queued.
constexpr qint64 kChunkBytes = 64 * 1024;
// 4 * 65536 = 262144 bytes.
constexpr qint64 kAheadBytes = 4 * kChunkBytes;

// The memory belongs to the BIO and has no closing zero, so it is copied by length; the copy stays
// valid after the BIO is freed.
QByteArray bioText(BIO *bio) {
  char *data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return QByteArray(data, static_cast<qsizetype>(length));
}

QByteArray reasonPhrase(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 302:
    return "Found";
  case 400:
    return "Bad Request";
  case 404:
    return "Not Found";
  default:
    return "Status";
  }
}
} // namespace

// A client gets its TCP connection but no byte of an answer, so its own timeout has to end the
// wait. The two counters tell how many connections came and how many have ended.
SilentTcpServer::SilentTcpServer(QObject *parent) : QObject(parent) {
  connect(&m_server, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
      ++m_accepted;
      socket->setParent(this); // kept open, never read nor written
      connect(socket, &QTcpSocket::disconnected, this, [this] { ++m_closed; });
    }
  });
}

// Port 0 lets the system choose a free port, so tests running side by side do not collide.
bool SilentTcpServer::listen() { return m_server.listen(QHostAddress::LocalHost, 0); }

// Names match in any letter case and the first of several equal headers wins. A missing header and
// an empty one both give an empty value.
QByteArray TestHttpRequest::header(const QByteArray &name) const {
  for (const auto &[key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0)
      return value;
  }
  return {};
}

TestHttpResponse TestHttpResponse::json(const QByteArray &jsonText, int status) {
  TestHttpResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  response.body = jsonText;
  return response;
}

TestHttpResponse TestHttpResponse::text(const QByteArray &text, int status) {
  TestHttpResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  response.body = text;
  return response;
}

// The identity picks one of two certificates. Until a handler is set, requests are answered with
// an empty JSON object.
TestHttpsServer::TestHttpsServer(int identity, QObject *parent) : QObject(parent) {
  m_server.setSslConfiguration(tlsConfiguration(identity));
  m_handler = [](const TestHttpRequest &) { return TestHttpResponse::json("{}"); };
  // Not newConnection: an SSL server queues a socket only after its handshake, and this signal
  // marks that moment.
  connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, &TestHttpsServer::onEncrypted);
}

bool TestHttpsServer::listen() { return m_server.listen(QHostAddress::LocalHost, 0); }

QString TestHttpsServer::url(const QString &pathAndQuery) const {
  return QStringLiteral("https://127.0.0.1:%1%2").arg(port()).arg(pathAndQuery);
}

void TestHttpsServer::onEncrypted() {
  while (QTcpSocket *next = m_server.nextPendingConnection()) {
    auto *socket = qobject_cast<QSslSocket *>(next);
    if (!socket) {
      next->deleteLater();
      continue;
    }
    socket->setParent(this);
    // The entry must exist before the first onReadyRead, which ignores sockets without one.
    m_state.insert(socket, Connection{++m_connections, {}, std::nullopt, false, false});
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
    connect(socket, &QSslSocket::disconnected, this, [this, socket] {
      m_state.remove(socket);
      socket->deleteLater();
    });
    // Bytes may have come in before readyRead was connected, and no further signal would announce
    // them.
    onReadyRead(socket);
  }
}

// Takes in whatever has arrived and serves as many complete requests as it holds. A partial head
// stays in the buffer; a parsed head waits in pending for its body. With a declared length of 10
// and 4 bytes here, it returns and the next call goes straight to the length check.
void TestHttpsServer::onReadyRead(QSslSocket *socket) {
  auto state = m_state.find(socket);
  if (state == m_state.end() || state->stalled)
    return;
  state->buffer += socket->readAll();
  while (!state->busy) {
    if (!state->pending) {
      const qsizetype headerEnd = state->buffer.indexOf("\r\n\r\n");
      if (headerEnd < 0)
        return;
      // Splitting at the line feed leaves a carriage return on each line, which trimmed() removes.
      const QList<QByteArray> lines = state->buffer.left(headerEnd).split('\n');
      state->buffer.remove(0, headerEnd + 4);
      TestHttpRequest request;
      const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
      request.method = requestLine.value(0);
      request.target = requestLine.value(1);
      request.connection = state->number;
      for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
          request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
      }
      // A missing or malformed length converts to 0, so the request counts as having no body.
      request.declaredLength = request.header("Content-Length").toLongLong();
      if (m_stallBodies && request.declaredLength > 0) {
        // Read nothing more: the sender's body piles up in the socket buffers.
        state->stalled = true;
        // 0 would mean no limit, so 1 is the tightest setting.
        socket->setReadBufferSize(1);
        m_requests.append(request);
        m_events.append(QStringLiteral("arrive ") + QString::fromLatin1(request.path()));
        Q_EMIT requestArrived();
        // Answers while the body is still unread, as a server does that refuses an upload early.
        if (m_answerOnHead)
          answer(socket, request.path(), m_handler(request));
        return;
      }
      state->pending = request;
    }
    if (state->buffer.size() < state->pending->declaredLength)
      return;
    TestHttpRequest request = *std::exchange(state->pending, std::nullopt);
    request.body = state->buffer.left(request.declaredLength);
    state->buffer.remove(0, request.declaredLength);

    m_requests.append(request);
    // The log keeps arrivals and answers in one sequence, so a test can check their order across
    // connections.
    m_events.append(QStringLiteral("arrive ") + QString::fromLatin1(request.path()));
    Q_EMIT requestArrived();

    const TestHttpResponse response = m_handler(request);
    if (response.neverAnswer) {
      // Busy is never cleared on this path, so later requests on the connection are buffered but
      // not served.
      state->busy = true;
      return;
    }
    if (response.delayMs > 0) {
      state->busy = true;
      // The client may disconnect during the delay, which deletes the socket; the guard then reads
      // as null.
      const QPointer<QSslSocket> guarded(socket);
      const QByteArray path = request.path();
      QTimer::singleShot(response.delayMs, this, [this, guarded, path, response] {
        if (!guarded)
          return;
        answer(guarded, path, response);
        const auto again = m_state.find(guarded);
        if (again == m_state.end())
          return;
        again->busy = false;
        // Requests that came in during the delay sit in the buffer without a new signal, so the
        // loop is started again by hand.
        onReadyRead(guarded);
      });
      return;
    }
    answer(socket, request.path(), response);
    // Writing can end the connection and remove its entry, so the old iterator must not be used
    // again.
    state = m_state.find(socket);
    if (state == m_state.end())
      return;
  }
}

// A positive streamedBytes takes the place of body and switches to chunked coding, since a
// response must not carry both kinds of length. The log entry means the answer was handed to the
// socket, not that the client has received it.
void TestHttpsServer::answer(QSslSocket *socket, const QByteArray &path, const TestHttpResponse &response) {
  QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status);
  if (response.streamedBytes > 0)
    head += "\r\nTransfer-Encoding: chunked";
  else
    head += "\r\nContent-Length: " + QByteArray::number(response.body.size());
  head += "\r\nConnection: keep-alive\r\n";
  for (const auto &[name, value] : response.headers)
    head += name + ": " + value + "\r\n";
  if (response.streamedBytes > 0) {
    socket->write(head + "\r\n");
    streamBody(socket, response.streamedBytes);
  } else {
    socket->write(head + "\r\n" + response.body);
  }
  m_events.append(QStringLiteral("answer ") + QString::fromLatin1(path));
}

// Sends filler in chunks only as fast as the client reads, so a huge body never sits in memory.
// 153600 bytes go out as chunks headed 10000, 10000 and 5800 (hexadecimal), then the zero chunk.
void TestHttpsServer::streamBody(QSslSocket *socket, qint64 bytes) {
  auto left = std::make_shared<qint64>(bytes);
  const QPointer<QSslSocket> guarded(socket);
  const auto pump = [this, guarded, left] {
    if (!guarded)
      return;
    // Plain and encrypted bytes wait in separate buffers, so both count towards the limit.
    while (*left > 0 && guarded->state() == QAbstractSocket::ConnectedState &&
           guarded->encryptedBytesToWrite() + guarded->bytesToWrite() < kAheadBytes) {
      const qint64 size = qMin(kChunkBytes, *left);
      *left -= size;
      guarded->write(QByteArray::number(size, 16) + "\r\n" + QByteArray(size, 'x') + "\r\n");
      m_streamedWritten += size;
    }
    // -1 marks the closing chunk as sent. The pump stays connected to the socket and runs again on
    // later writes, where a second closing chunk would corrupt the next answer.
    if (*left == 0) {
      *left = -1;
      guarded->write("0\r\n\r\n");
    }
  };
  connect(socket, &QSslSocket::encryptedBytesWritten, this, pump);
  // The first round has to be started here, as the signal comes only after something was written.
  pump();
}

// The digest of the DER form, for tests that compare or pin the certificate a server with this
// identity shows.
QByteArray TestHttpsServer::certificateSha256(int identity) {
  return QCryptographicHash::hash(tlsConfiguration(identity).localCertificate().toDer(), QCryptographicHash::Sha256);
}

// Both configurations are made once, on first use, and kept for the whole run, so a fingerprint
// stays the same across servers. Identity 0 gives the first, any other number the second. Throws
// if a key or certificate cannot be made.
QSslConfiguration TestHttpsServer::tlsConfiguration(int identity) {
  static const auto make = [] {
    using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
    using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

    KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    CertPtr certificate(X509_new(), &X509_free);
    if (!key || !certificate)
      throw std::runtime_error("cannot make a test key");
    // The field counts from zero: 2 means X.509 version 3.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kCertificateLifetimeSeconds);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kCertificateLifetimeSeconds);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME *name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("tossly test"), -1, -1, 0);
    // Issuer and subject are the same, so the certificate is self-signed. The signature covers the
    // fields, so set them before X509_sign.
    X509_set_issuer_name(certificate.get(), name);
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0)
      throw std::runtime_error("cannot sign the test certificate");

    BioPtr keyBio(BIO_new(BIO_s_mem()), &BIO_free);
    BioPtr certificateBio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey_traditional(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_bio_X509(certificateBio.get(), certificate.get());

    QSslConfiguration result = QSslConfiguration::defaultConfiguration();
    result.setPrivateKey(QSslKey(bioText(keyBio.get()), QSsl::Ec));
    result.setLocalCertificate(QSslCertificate(bioText(certificateBio.get())));
    // The server asks clients for no certificate.
    result.setPeerVerifyMode(QSslSocket::VerifyNone);
    return result;
  };
  static const QSslConfiguration configurations[] = {make(), make()};
  return configurations[identity == 0 ? 0 : 1];
}

// Compresses in one call, so the output buffer must hold the whole result from the start;
// deflateBound gives the upper limit. Anything but Z_STREAM_END means an incomplete result and
// throws. Empty input still gives a valid gzip stream.
QByteArray TestHttpsServer::gzip(const QByteArray &data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  QByteArray out(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(data.size()))) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef *>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  deflateEnd(&stream);
  if (status != Z_STREAM_END)
    throw std::runtime_error("deflate failed");
  // Cuts the buffer from the estimated size to the bytes really written.
  out.resize(static_cast<qsizetype>(stream.total_out));
  return out;
}
