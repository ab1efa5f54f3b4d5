#pragma once

#include <QtGlobal>

#include <chrono>

// Bounds the HTTPS server puts on its peers; tests shrink them.
struct ServerLimits {
  qsizetype maxHeaderBytes = 16 * 1024;
  qint64 maxJsonBodyBytes = 32 * 1024 * 1024;
  // How long the server waits for bytes it needs (handshake, request head,
  // a body chunk the handler asked for) before it drops the connection.
  std::chrono::milliseconds idleTimeout{60000};
  int maxConnections = 256;
};
