#pragma once

#include <QtGlobal>

// Limits and logging of one HttpClient. There is deliberately no limit on
// waiting for or reading a response: a peer may keep a user waiting for as
// long as it takes them to accept.
struct ClientConfig {
  qint64 connectTimeoutMs = 0; // TCP + TLS handshake
  qint64 sendTimeoutMs = 0;    // writing the whole request body once connected
  bool logging = true;

  // File transfers: 30 days, in effect never.
  static ClientConfig transfer() { return {kTransferTimeoutMs, kTransferTimeoutMs, true}; }
  // Short questions to a known peer.
  static ClientConfig probe() { return {kShortTimeoutMs, kShortTimeoutMs, true}; }
  // Scanning the network; silent, since most addresses never answer.
  static ClientConfig discovery() { return {kShortTimeoutMs, kShortTimeoutMs, false}; }

  static constexpr qint64 kTransferTimeoutMs = 2'592'000'000;
  static constexpr qint64 kShortTimeoutMs = 2000;
};
