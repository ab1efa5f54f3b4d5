#pragma once

#include <QHostAddress>
#include <QString>
#include <QtGlobal>

// The few plain-socket calls TlsStream needs, so that OpenSSL can work on
// the descriptor itself: one copy less on each side than Qt's TLS socket,
// which moves every byte through memory buffers. POSIX here; Windows has
// its own file.
namespace native_socket {

constexpr qintptr kInvalid = -1;

// A non-blocking TCP socket with a connection to address:port under way.
// kInvalid and *error set when it cannot even be started.
qintptr startConnect(const QHostAddress &address, quint16 port, QString *error);
// After the socket became writable: empty when the connection stands,
// otherwise why it failed ("Connection refused", …).
QString connectResult(qintptr socket);
// Makes an accepted socket non-blocking, without Nagle's delay.
bool prepareAccepted(qintptr socket);
// Reports the socket readable only once `bytes` have arrived (or it closed),
// where the system allows it: fewer wake-ups while a stream pours in.
void setReadLowWater(qintptr socket, int bytes);
// Bytes that have arrived and wait to be read; 0 when unknown.
qint64 pendingBytes(qintptr socket);
QHostAddress peerAddress(qintptr socket);
void close(qintptr socket);
// Writing to a socket the peer has closed must fail, not end the process.
void ignoreBrokenPipe();
// The text of the last socket call's error.
QString lastErrorText();

} // namespace native_socket
