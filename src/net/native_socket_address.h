#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h> // htons, htonl
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <QHostAddress>

namespace native_socket {

// Fills storage with the socket address of address:port and returns its
// length; 0 when address is no IP address.
int toSockaddr(const QHostAddress &address, quint16 port, sockaddr_storage *storage);

} // namespace native_socket
