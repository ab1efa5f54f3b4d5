/*
 * Turns a Qt address and port into the form the socket calls take, as IPv4 wherever the address
 * converts to it.
 */
#include "net/native_socket_address.h"

#include <cstring>

namespace native_socket {

int toSockaddr(const QHostAddress &address, quint16 port, sockaddr_storage *storage) {
  *storage = {};
  bool isIpv4 = false;
  const quint32 ipv4 = address.toIPv4Address(&isIpv4);
  if (isIpv4) {
    auto *in = reinterpret_cast<sockaddr_in *>(storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    // Qt gives this number in host byte order; the socket API wants network order.
    in->sin_addr.s_addr = htonl(ipv4);
    return int(sizeof(sockaddr_in));
  }
  if (address.protocol() != QAbstractSocket::IPv6Protocol)
    return 0;
  auto *in6 = reinterpret_cast<sockaddr_in6 *>(storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  // These bytes are already in network order, so they are copied unswapped.
  const Q_IPV6ADDR bytes = address.toIPv6Address();
  std::memcpy(&in6->sin6_addr, bytes.c, sizeof bytes.c);
  bool ok = false;
  const uint scope = address.scopeId().toUInt(&ok);
  if (ok)
    in6->sin6_scope_id = scope;
  return int(sizeof(sockaddr_in6));
}

} // namespace native_socket
