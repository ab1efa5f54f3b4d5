#pragma once

#include <QString>

#include <optional>

inline constexpr int kDefaultPeerPort = 12100;

// A peer's server as a person types it.
struct HostPort {
  QString host;
  int port = kDefaultPeerPort;

  bool operator==(const HostPort &) const = default;
};

// "HOST[:PORT]": HOST an IPv4 address (a.b.c.d) or a host name, PORT from 1
// to 65535 (`defaultPort` when not given). No scheme, user, path or IPv6
// address. None, with `error` saying what is wrong, for anything else.
std::optional<HostPort> parseHostPort(const QString &text, QString *error, int defaultPort = kDefaultPeerPort);
