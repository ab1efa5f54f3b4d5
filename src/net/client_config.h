#pragma once

#include <QtGlobal>

// Limits and logging of one HttpClient. There is deliberately no limit on
// waiting for a response: a peer may keep a user waiting for as long as it
// takes them to accept. Its size is limited, though.
struct ClientConfig {
  qint64 connectTimeoutMs = 0; // TCP + TLS handshake
  qint64 sendTimeoutMs = 0;    // writing the whole request body once connected
  bool logging = true;
  // The most of an answer's body read (after unpacking gzip); a larger one
  // fails with invalidResponse as soon as it shows.
  qint64 maxAnswerBytes = kMaxAnswerBytes;

  // File transfers: 30 days, in effect never.
  static ClientConfig transfer() { return {kTransferTimeoutMs, kTransferTimeoutMs, true}; }
  // Short questions to a known peer.
  static ClientConfig probe() { return {kShortTimeoutMs, kShortTimeoutMs, true}; }
  // Scanning the network; silent, since most addresses never answer.
  static ClientConfig discovery() { return {kShortTimeoutMs, kShortTimeoutMs, false}; }

  static constexpr qint64 kTransferTimeoutMs = 2'592'000'000;
  static constexpr qint64 kShortTimeoutMs = 2000;
  // Peers answer small objects; the largest, a send request's upload tokens
  // for 10,000 items, is under 1 MiB.
  static constexpr qint64 kMaxAnswerBytes = 4 * 1024 * 1024;
};
