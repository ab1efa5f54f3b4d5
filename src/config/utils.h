#pragma once

#include <QString>
#include <QStringList>

#include <optional>

class Platform;

namespace Utils {

// The liveness listener's port; never handed out to the transfer server.
inline constexpr int kAlivePort = 12110;
inline constexpr int kDefaultServerPort = 12100;

// The first port from `port` up to (not including) 12110 that can be bound
// on 0.0.0.0; none when every one is taken.
std::optional<int> getSafePort(int port);

// Every IPv4 address of every interface, in the order listed, without
// loopback and link-local addresses; duplicates collapse.
QStringList getCurrentIp(const Platform &platform);

} // namespace Utils

// The first three dot-separated parts: "192.168.1" of "192.168.1.23".
QString subNetMask(const QString &address);
