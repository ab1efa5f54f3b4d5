#pragma once

#include <QtGlobal>

#include <chrono>

// Bounds the HTTPS server puts on its peers; tests shrink them.
struct ServerLimits {
  qsizetype maxHeaderBytes = 16 * 1024;
  qint64 maxJsonBodyBytes = 32 * 1024 * 1024;
  // How long the server waits for bytes of a body the handler asked for, or
  // for the peer to take a response, restarted by every byte.
  std::chrono::milliseconds idleTimeout{60000};
  // The TLS handshake and the head of the first request must both be done
  // this long after the connection was accepted; a later request's head this
  // long after its first byte. Never restarted, so a trickle of bytes cannot
  // stretch it.
  std::chrono::milliseconds headTimeout{10000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds keepAliveTimeout{15000};
  // Connections at once, handshakes included. Past the total, a newcomer
  // takes the place of an idle connection of the address that holds most.
  int maxConnections = 512;
  int maxConnectionsPerAddress = 32;
};
