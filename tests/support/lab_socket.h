#pragma once

#include <QString>

// Sockets made inside a lab host's network namespace, for a test that plays
// a host of the lab itself (an attacker sending crafted datagrams, say)
// without starting a process there. Traffic on them stays in the lab.
namespace lab_socket {

// A UDP socket that lives in lab namespace `ns`, or -1 (with a warning) when
// `ns` is not a lab namespace or cannot be entered. The caller closes it.
int udpIn(const QString &ns);

} // namespace lab_socket
