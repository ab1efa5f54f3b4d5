/*
 * Provides the socket functions on Winsock, where handles are SOCKET values carried as qintptr and
 * error codes come from WSAGetLastError instead of errno. As startConnect leaves the socket
 * non-blocking, the connection may still be under way when it returns, and connectResult reads the
 * outcome later. Winsock must have been started in the process before these calls can work.
 */
#include "net/native_socket.h"
#include "net/native_socket_address.h"

#if defined(_WIN32)

#include <winsock2.h>
#include <ws2tcpip.h>

namespace native_socket {

namespace {

QString errorText(int code) {
  wchar_t *text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in the variable,
  // hence the cast of &text. IGNORE_INSERTS leaves placeholders in the message alone, as no
  // arguments are passed for them.
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 DWORD(code), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  // System messages end in a line break, which trimmed() removes. A code without a message gives
  // text such as "error 12345".
  const QString result = text ? QString::fromWCharArray(text).trimmed() : QStringLiteral("error %1").arg(code);
  // The buffer came from the system's local heap, so it goes back through LocalFree, which accepts
  // null.
  LocalFree(text);
  return result;
}

bool setNonBlocking(SOCKET socket) {
  u_long on = 1;
  return ioctlsocket(socket, FIONBIO, &on) == 0;
}

void setNoDelay(SOCKET socket) {
  const BOOL on = TRUE;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
}

} // namespace

qintptr startConnect(const QHostAddress &address, quint16 port, QString *error) {
  sockaddr_storage storage{};
  const int length = toSockaddr(address, port, &storage);
  if (length == 0) {
    *error = QStringLiteral("not an IP address: %1").arg(address.toString());
    return kInvalid;
  }

  const SOCKET socket = ::socket(storage.ss_family, SOCK_STREAM, 0);
  if (socket == INVALID_SOCKET) {
    *error = errorText(WSAGetLastError());
    return kInvalid;
  }
  // On failure the text is taken before closesocket, which may replace the last error.
  if (!setNonBlocking(socket)) {
    *error = errorText(WSAGetLastError());
    closesocket(socket);
    return kInvalid;
  }
  setNoDelay(socket);
  // WSAEWOULDBLOCK is the normal answer here: the connection attempt goes on in the background.
  if (::connect(socket, reinterpret_cast<const sockaddr *>(&storage), length) != 0 &&
      WSAGetLastError() != WSAEWOULDBLOCK) {
    *error = errorText(WSAGetLastError());
    closesocket(socket);
    return kInvalid;
  }
  return qintptr(socket);
}

QString connectResult(qintptr socket) {
  int code = 0;
  int length = sizeof code;
  if (getsockopt(SOCKET(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&code), &length) != 0)
    return errorText(WSAGetLastError());
  return code == 0 ? QString() : errorText(code);
}

bool prepareAccepted(qintptr socket) {
  if (!setNonBlocking(SOCKET(socket)))
    return false;
  setNoDelay(SOCKET(socket));
  return true;
}

// Windows has no such option for TCP.
void setReadLowWater(qintptr, int) {}

qint64 pendingBytes(qintptr socket) {
  u_long bytes = 0;
  return ioctlsocket(SOCKET(socket), FIONREAD, &bytes) == 0 ? qint64(bytes) : 0;
}

QHostAddress peerAddress(qintptr socket) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  if (getpeername(SOCKET(socket), reinterpret_cast<sockaddr *>(&storage), &length) != 0)
    return {};
  return QHostAddress(reinterpret_cast<const sockaddr *>(&storage));
}

void close(qintptr socket) {
  // INVALID_SOCKET has all bits set, so as a qintptr it equals kInvalid.
  if (socket != kInvalid)
    closesocket(SOCKET(socket));
}

// Windows raises no SIGPIPE; sending on a broken connection just returns an error.
void ignoreBrokenPipe() {}

QString lastErrorText() { return errorText(WSAGetLastError()); }

} // namespace native_socket

#endif
