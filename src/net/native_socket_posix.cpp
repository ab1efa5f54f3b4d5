/*
 * Creates, prepares and queries non-blocking TCP sockets through POSIX calls, for use from an
 * event loop. An outgoing connection takes two steps: startConnect begins it, and once the socket
 * turns writable connectResult tells how it ended. Failures come back as return values, with text
 * made from errno, and nothing is thrown on purpose.
 */
#include "net/native_socket.h"
#include "net/native_socket_address.h"

#if !defined(_WIN32)

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace native_socket {

namespace {

QString errorText(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

bool setNonBlocking(int socket) {
  const int flags = ::fcntl(socket, F_GETFL, 0);
  // F_SETFL replaces the whole set of status flags, so O_NONBLOCK is added to those just read.
  return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

void setNoDelay(int socket) {
  const int on = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

} // namespace

qintptr startConnect(const QHostAddress &address, quint16 port, QString *error) {
  sockaddr_storage storage{};
  const int length = toSockaddr(address, port, &storage);
  if (length == 0) {
    *error = QStringLiteral("not an IP address: %1").arg(address.toString());
    return kInvalid;
  }

#if defined(SOCK_CLOEXEC)
  const int socket = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  const int socket = ::socket(storage.ss_family, SOCK_STREAM, 0);
  // Here the flag needs a second call; it keeps programs started through exec from inheriting the
  // socket.
  if (socket >= 0)
    ::fcntl(socket, F_SETFD, FD_CLOEXEC);
#endif
  if (socket < 0) {
    *error = errorText(errno);
    return kInvalid;
  }
  // On failure the text is taken before ::close, which may overwrite errno.
  if (!setNonBlocking(socket)) {
    *error = errorText(errno);
    ::close(socket);
    return kInvalid;
  }
  setNoDelay(socket);
  // EINPROGRESS is the usual answer on a non-blocking socket: the connection is still being set up
  // and connectResult gives its outcome.
  if (::connect(socket, reinterpret_cast<const sockaddr *>(&storage), socklen_t(length)) != 0 && errno != EINPROGRESS) {
    *error = errorText(errno);
    ::close(socket);
    return kInvalid;
  }
  return socket;
}

QString connectResult(qintptr socket) {
  int code = 0;
  socklen_t length = sizeof code;
  // Reading SO_ERROR also clears it, so the reason for a failure can be fetched only once.
  if (::getsockopt(int(socket), SOL_SOCKET, SO_ERROR, &code, &length) != 0)
    return errorText(errno);
  return code == 0 ? QString() : errorText(code);
}

bool prepareAccepted(qintptr socket) {
  if (!setNonBlocking(int(socket)))
    return false;
  setNoDelay(int(socket));
  return true;
}

void setReadLowWater(qintptr socket, int bytes) {
  ::setsockopt(int(socket), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

qint64 pendingBytes(qintptr socket) {
  int bytes = 0;
  return ::ioctl(int(socket), FIONREAD, &bytes) == 0 ? qint64(bytes) : 0;
}

QHostAddress peerAddress(qintptr socket) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(int(socket), reinterpret_cast<sockaddr *>(&storage), &length) != 0)
    return {};
  return QHostAddress(reinterpret_cast<const sockaddr *>(&storage));
}

void close(qintptr socket) {
  if (socket != kInvalid)
    ::close(int(socket));
}

void ignoreBrokenPipe() {
  static std::once_flag once;
  // The signal setting holds for the whole process, so one call covers every socket.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Ask right after the failed call, since later calls may change errno.
QString lastErrorText() { return errorText(errno); }

} // namespace native_socket

#endif
