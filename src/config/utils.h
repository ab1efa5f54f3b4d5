#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include "platform/platform.h"

namespace Utils {

// The liveness listener's port; never handed out to the transfer server.
inline constexpr int kAlivePort = 12110;
inline constexpr int kDefaultServerPort = 12100;

// The first port from `port` up to (not including) 12110 that can be bound
// on 0.0.0.0; none when every one is taken.
std::optional<int> getSafePort(int port);

// Limits the interfaces used for announcing, joining and sweeping to a
// comma-separated list of names; unset means every interface.
inline constexpr auto kInterfacesVariable = "TOSSLY_INTERFACES";

// The interfaces that are up with IPv4 addresses, in the order listed, each with its
// addresses less loopback and link-local ones; interfaces left with none are
// dropped, and so are those TOSSLY_INTERFACES does not name.
QList<NetworkInterfaceInfo> getCurrentInterfaces(const Platform &platform);

// Every address of getCurrentInterfaces, in order; duplicates collapse.
QStringList getCurrentIp(const Platform &platform);

} // namespace Utils

// The first three dot-separated parts: "192.168.1" of "192.168.1.23".
QString subNetMask(const QString &address);
