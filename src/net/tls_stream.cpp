#include "net/tls_stream.h"

#include "net/native_socket.h"

#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace {

QString openSslErrors() {
  QStringList texts;
  while (const unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    texts.append(QString::fromLatin1(text));
  }
  return texts.join(QStringLiteral("; "));
}

// What one read from the socket may take; memory every busy connection holds.
constexpr std::size_t kTlsReadAheadBytes = 128 * 1024;

SSL_CTX *newContext(const SSL_METHOD *method) {
  SSL_CTX *context = SSL_CTX_new(method);
  if (!context)
    throw std::runtime_error("TLS: cannot create a context: " + openSslErrors().toStdString());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // Writes may return after part of the buffer, and are retried from where
  // they stopped, with the queue's block possibly at a new address.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  // AES-128-GCM first: as safe as the others and the cheapest per byte with
  // AES-NI, which a bulk transfer feels on both ends. The others stay for
  // peers without it; a server picks by its own order (set below).
  SSL_CTX_set_ciphersuites(context, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  // Reads take whatever the socket holds, several records at once, instead
  // of two system calls (header, then body) per 16 KiB record.
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_set_default_read_buffer_len(context, kTlsReadAheadBytes);
  return context;
}

} // namespace

// --- TlsContext --------------------------------------------------------------

std::shared_ptr<TlsContext> TlsContext::client() {
  native_socket::ignoreBrokenPipe();
  return std::shared_ptr<TlsContext>(new TlsContext(newContext(TLS_client_method())));
}

std::shared_ptr<TlsContext> TlsContext::server(const QByteArray &certificatePem, const QByteArray &privateKeyPem) {
  native_socket::ignoreBrokenPipe();
  ERR_clear_error();
  std::shared_ptr<TlsContext> result(new TlsContext(newContext(TLS_server_method())));
  SSL_CTX *context = result->handle();
  SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The session tickets sent after the handshake stay (OpenSSL's default),
  // although peers never resume: they are also the prompt answer to the
  // client's last handshake message. Without them a client that leaves
  // Nagle's algorithm on holds its request back until the delayed ACK,
  // 40 ms later.

  BIO *certificateBio = BIO_new_mem_buf(certificatePem.constData(), int(certificatePem.size()));
  X509 *certificate = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
  BIO_free(certificateBio);
  BIO *keyBio = BIO_new_mem_buf(privateKeyPem.constData(), int(privateKeyPem.size()));
  EVP_PKEY *key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  const bool usable = certificate && key && SSL_CTX_use_certificate(context, certificate) == 1 &&
                      SSL_CTX_use_PrivateKey(context, key) == 1 && SSL_CTX_check_private_key(context) == 1;
  X509_free(certificate);
  EVP_PKEY_free(key);
  if (!usable)
    throw std::runtime_error("TLS: the certificate or key is unusable: " + openSslErrors().toStdString());
  return result;
}

TlsContext::~TlsContext() { SSL_CTX_free(m_context); }

// --- TlsStream ---------------------------------------------------------------

TlsStream::TlsStream(const QHostAddress &address, quint16 port, std::shared_ptr<TlsContext> context,
                     QObject *parent)
    : ByteStream(parent), m_context(std::move(context)), m_peer(address) {
  QString error;
  m_socket = native_socket::startConnect(address, port, &error);
  m_state = State::connecting;
  if (m_socket == native_socket::kInvalid) {
    // Reported from the event loop, once the caller has connected to the signals.
    QMetaObject::invokeMethod(this, [this, error] { fail(error); }, Qt::QueuedConnection);
    return;
  }
  createNotifiers();
  watch(false, true); // writable: connected, or failed
}

TlsStream::TlsStream(qintptr socketDescriptor, std::shared_ptr<TlsContext> context, QObject *parent)
    : ByteStream(parent), m_context(std::move(context)), m_socket(socketDescriptor) {
  m_peer = native_socket::peerAddress(m_socket);
  createNotifiers();
  watch(false, false);
  m_state = State::handshaking;
  if (!native_socket::prepareAccepted(m_socket)) {
    const QString error = native_socket::lastErrorText();
    QMetaObject::invokeMethod(this, [this, error] { fail(error); }, Qt::QueuedConnection);
    return;
  }
  startHandshake(false);
}

TlsStream::~TlsStream() {
  if (m_ssl)
    SSL_free(m_ssl);
  native_socket::close(m_socket);
}

void TlsStream::createNotifiers() {
  m_readNotifier = new QSocketNotifier(m_socket, QSocketNotifier::Read, this);
  m_writeNotifier = new QSocketNotifier(m_socket, QSocketNotifier::Write, this);
  connect(m_readNotifier, &QSocketNotifier::activated, this, &TlsStream::onReadable);
  connect(m_writeNotifier, &QSocketNotifier::activated, this, &TlsStream::onWritable);
}

QByteArray TlsStream::peerCertificateSha256() const {
  if (!m_ssl)
    return {};
  X509 *certificate = SSL_get0_peer_certificate(m_ssl);
  if (!certificate)
    return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1)
    return {};
  return QByteArray(reinterpret_cast<const char *>(digest), qsizetype(length));
}

void TlsStream::setReadBufferSize(qint64 bytes) { m_readBufferSize = qMax<qint64>(1, bytes); }

void TlsStream::setReadLowWater(qint64 bytes) {
  const int wanted = int(qBound<qint64>(1, bytes, kReadBlockBytes));
  if (wanted == m_readLowWater || m_socket == native_socket::kInvalid)
    return;
  m_readLowWater = wanted;
  native_socket::setReadLowWater(m_socket, wanted);
}

qint64 TlsStream::heldBackBytes() const {
  return m_readLowWater > 1 && m_socket != native_socket::kInvalid ? native_socket::pendingBytes(m_socket) : 0;
}

void TlsStream::watch(bool read, bool write) {
  if (m_readNotifier)
    m_readNotifier->setEnabled(read);
  if (m_writeNotifier)
    m_writeNotifier->setEnabled(write);
}

void TlsStream::onReadable() {
  switch (m_state) {
  case State::handshaking:
    doHandshake();
    return;
  case State::encrypted:
  case State::closing: {
    QPointer<TlsStream> self(this);
    if (m_writeWantsRead) {
      m_writeWantsRead = false;
      flush();
      if (!self)
        return;
    }
    readFromSocket();
    return;
  }
  default:
    return;
  }
}

void TlsStream::onWritable() {
  switch (m_state) {
  case State::connecting:
    finishConnect();
    return;
  case State::handshaking:
    doHandshake();
    return;
  case State::encrypted:
  case State::closing: {
    QPointer<TlsStream> self(this);
    if (m_readWantsWrite) {
      m_readWantsWrite = false;
      readFromSocket();
      if (!self)
        return;
    }
    flush();
    if (self)
      reportWritten();
    return;
  }
  default:
    return;
  }
}

void TlsStream::finishConnect() {
  const QString error = native_socket::connectResult(m_socket);
  if (!error.isEmpty()) {
    fail(error);
    return;
  }
  m_state = State::handshaking;
  startHandshake(true);
}

void TlsStream::startHandshake(bool asClient) {
  ERR_clear_error();
  m_ssl = SSL_new(m_context->handle());
  if (!m_ssl || SSL_set_fd(m_ssl, int(m_socket)) != 1) {
    const QString error = QStringLiteral("TLS setup failed: ") + openSslErrors();
    QMetaObject::invokeMethod(this, [this, error] { fail(error); }, Qt::QueuedConnection);
    return;
  }
  if (asClient)
    SSL_set_connect_state(m_ssl);
  else
    SSL_set_accept_state(m_ssl);
  // The client speaks first; a server waits for its hello.
  if (asClient)
    doHandshake();
  else
    watch(true, false);
}

void TlsStream::doHandshake() {
  ERR_clear_error();
  const int result = SSL_do_handshake(m_ssl);
  if (result == 1) {
    m_state = State::encrypted;
    watch(true, false);
    QPointer<TlsStream> self(this);
    Q_EMIT encrypted();
    if (!self || m_state == State::closed)
      return;
    // The peer's first bytes may have come with its last handshake message.
    readFromSocket();
    if (self && !m_writeQueue.empty())
      flush();
    return;
  }
  switch (SSL_get_error(m_ssl, result)) {
  case SSL_ERROR_WANT_READ:
    watch(true, false);
    return;
  case SSL_ERROR_WANT_WRITE:
    watch(false, true);
    return;
  default:
    fail(sslErrorText(result, "TLS handshake failed"));
  }
}

void TlsStream::readFromSocket() {
  if (m_reading || !m_ssl || (m_state != State::encrypted && m_state != State::closing))
    return;
  m_reading = true;
  bool arrived = false;
  bool peerClosed = false;
  QString error;
  while (m_buffered < m_readBufferSize) {
    if (m_fillBlock.isEmpty()) {
      m_fillBlock = QByteArray(kReadBlockBytes, Qt::Uninitialized);
      m_fillUsed = 0;
    }
    const qsizetype room = qMin<qint64>(m_fillBlock.size() - m_fillUsed, m_readBufferSize - m_buffered);
    std::size_t got = 0;
    ERR_clear_error();
    const int result = SSL_read_ex(m_ssl, m_fillBlock.data() + m_fillUsed, std::size_t(room), &got);
    if (result == 1) {
      m_fillUsed += qsizetype(got);
      m_buffered += qint64(got);
      arrived = true;
      if (m_fillUsed == m_fillBlock.size()) {
        m_readBlocks.push_back(std::move(m_fillBlock));
        m_fillBlock = QByteArray();
        m_fillUsed = 0;
      }
      continue;
    }
    const int code = SSL_get_error(m_ssl, result);
    if (code == SSL_ERROR_WANT_READ)
      break;
    if (code == SSL_ERROR_WANT_WRITE) {
      m_readWantsWrite = true;
      if (m_writeNotifier)
        m_writeNotifier->setEnabled(true);
      break;
    }
    if (code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
      peerClosed = true; // close_notify, or the connection simply ended
    } else {
      error = sslErrorText(result, "TLS read failed");
    }
    break;
  }
  // What arrived is handed out now, even when the block is not full.
  if (m_fillUsed > 0) {
    m_fillBlock.truncate(m_fillUsed);
    m_readBlocks.push_back(std::move(m_fillBlock));
    m_fillBlock = QByteArray();
    m_fillUsed = 0;
  }
  m_readPaused = m_buffered >= m_readBufferSize;
  if (m_readNotifier)
    m_readNotifier->setEnabled(!m_readPaused && !peerClosed && error.isEmpty());
  m_reading = false;

  QPointer<TlsStream> self(this);
  if (arrived)
    Q_EMIT readyRead();
  if (!self)
    return;
  if (!error.isEmpty())
    fail(error);
  else if (peerClosed)
    close(QString());
}

QByteArray TlsStream::read(qint64 maxBytes) {
  if (maxBytes <= 0 || m_readBlocks.empty())
    return {};
  QByteArray &front = m_readBlocks.front();
  QByteArray out;
  if (front.size() <= maxBytes) {
    out = std::move(front);
    m_readBlocks.pop_front();
  } else {
    out = front.left(maxBytes);
    front.remove(0, maxBytes);
  }
  m_buffered -= out.size();
  if (m_readPaused && m_buffered < m_readBufferSize &&
      (m_state == State::encrypted || m_state == State::closing)) {
    m_readPaused = false;
    if (m_readNotifier)
      m_readNotifier->setEnabled(true);
    // OpenSSL may hold decrypted bytes the socket will never signal again.
    if (m_ssl && SSL_has_pending(m_ssl))
      QMetaObject::invokeMethod(this, &TlsStream::readFromSocket, Qt::QueuedConnection);
  }
  return out;
}

void TlsStream::write(QByteArray data) {
  if (data.isEmpty() || m_state == State::closed || m_state == State::closing)
    return;
  m_toWrite += data.size();
  m_writeQueue.push_back(std::move(data));
  if (m_state == State::encrypted)
    flush();
}

void TlsStream::gatherWrites() {
  BIO *socketBio = SSL_get_wbio(m_ssl);
  BIO *buffer = BIO_new(BIO_f_buffer());
  if (!socketBio || !buffer || BIO_set_write_buffer_size(buffer, long(kGatheredWriteBytes)) != 1) {
    BIO_free(buffer);
    return; // written record by record, as before
  }
  // The socket BIO stays the read BIO too; the buffer holds a reference of
  // its own, which replacing the write BIO gives back.
  BIO_up_ref(socketBio);
  BIO_push(buffer, socketBio);
  SSL_set0_wbio(m_ssl, buffer);
  m_gathering = true;
}

bool TlsStream::allWritten() const {
  return m_writeQueue.empty() && (!m_gathering || !m_ssl || BIO_wpending(SSL_get_wbio(m_ssl)) == 0);
}

void TlsStream::flush() {
  if (m_flushing || !m_ssl)
    return;
  m_flushing = true;
  QString error;
  bool blocked = false;
  if (!m_gathering && m_toWrite >= kGatherFromBytes)
    gatherWrites();
  while (!m_writeQueue.empty()) {
    const QByteArray &front = m_writeQueue.front();
    std::size_t written = 0;
    ERR_clear_error();
    const int result = SSL_write_ex(m_ssl, front.constData() + m_writeOffset,
                                    std::size_t(front.size() - m_writeOffset), &written);
    if (result == 1) {
      m_writeOffset += qsizetype(written);
      m_toWrite -= qint64(written);
      m_unreported += qint64(written);
      if (m_writeOffset == front.size()) {
        m_writeQueue.pop_front();
        m_writeOffset = 0;
      }
      continue;
    }
    const int code = SSL_get_error(m_ssl, result);
    if (code == SSL_ERROR_WANT_WRITE) {
      blocked = true;
    } else if (code == SSL_ERROR_WANT_READ) {
      m_writeWantsRead = true;
      if (m_readNotifier)
        m_readNotifier->setEnabled(true);
    } else {
      error = sslErrorText(result, "TLS write failed");
    }
    break;
  }
  BIO *gathered = m_gathering ? SSL_get_wbio(m_ssl) : nullptr;
  if (gathered && !blocked && error.isEmpty() && BIO_wpending(gathered) > 0) {
    // What was gathered goes out now, not with the next write: the queue is
    // empty, or the peer must speak first and may wait for these bytes.
    ERR_clear_error();
    if (BIO_flush(gathered) <= 0) {
      if (BIO_should_retry(gathered))
        blocked = true;
      else
        error = QStringLiteral("TLS write failed: ") + native_socket::lastErrorText();
    }
  }
  if (m_writeNotifier)
    m_writeNotifier->setEnabled(blocked || m_readWantsWrite);
  m_flushing = false;
  // Reported from the event loop, as a socket does, never from inside write().
  if (m_unreported > 0 && !m_reportQueued) {
    m_reportQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          m_reportQueued = false;
          reportWritten();
        },
        Qt::QueuedConnection);
  }
  if (!error.isEmpty()) {
    fail(error);
    return;
  }
  if (m_state == State::closing && allWritten())
    finishClose();
}

void TlsStream::reportWritten() {
  const qint64 written = std::exchange(m_unreported, 0);
  if (written > 0)
    Q_EMIT bytesWritten(written);
}

void TlsStream::disconnectFromHost() {
  if (m_state == State::closed || m_state == State::closing)
    return;
  if (m_state != State::encrypted) {
    abort();
    return;
  }
  m_state = State::closing;
  if (allWritten())
    finishClose();
}

void TlsStream::finishClose() {
  if (m_ssl) {
    ERR_clear_error();
    SSL_shutdown(m_ssl); // sends close_notify; the peer's own is not waited for
  }
  close(QString());
}

void TlsStream::abort() { close(QString()); }

void TlsStream::fail(const QString &reason) { close(reason.isEmpty() ? QStringLiteral("TLS stream failed") : reason); }

void TlsStream::close(const QString &reason) {
  if (m_state == State::closed && m_socket == native_socket::kInvalid)
    return;
  const bool wasOpen = m_state != State::closed;
  m_state = State::closed;
  if (m_error.isEmpty())
    m_error = reason;
  // Later: this may run inside one of their own signals.
  for (QSocketNotifier *notifier : {m_readNotifier, m_writeNotifier}) {
    if (notifier) {
      notifier->setEnabled(false);
      notifier->deleteLater();
    }
  }
  m_readNotifier = nullptr;
  m_writeNotifier = nullptr;
  if (m_ssl) {
    SSL_free(m_ssl);
    m_ssl = nullptr;
  }
  native_socket::close(m_socket);
  m_socket = native_socket::kInvalid;
  m_writeQueue.clear();
  m_writeOffset = 0;
  m_toWrite = 0;
  if (wasOpen)
    Q_EMIT disconnected();
}

QString TlsStream::sslErrorText(int result, const char *what) {
  const int code = SSL_get_error(m_ssl, result);
  QString detail = openSslErrors();
  if (detail.isEmpty() && code == SSL_ERROR_SYSCALL)
    detail = native_socket::lastErrorText();
  if (detail.isEmpty())
    detail = QStringLiteral("the connection ended");
  return QString::fromLatin1(what) + QStringLiteral(": ") + detail;
}
