#pragma once

#include "model/device.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>

// The announcements instances exchange on the multicast group, as plain
// functions so that every rule can be checked without a socket.

enum class SsdpMessageType { alive, byebye, searchRequest, searchResponse };

namespace ssdp {

inline constexpr auto kStartLine = "MIRWEN * HTTP/1.1";
inline constexpr auto kProtocolVersion = "1.0.0";
inline constexpr auto kMulticastGroup = "239.255.255.250";
inline constexpr quint16 kDefaultPort = 1900;

// Limits on what a peer may hand us; nothing legitimate comes close.
inline constexpr qsizetype kMaxValueLength = 4096;
// Each address listed may cost us a request: a machine has a few.
inline constexpr qsizetype kMaxAddresses = 16;

// The wire name of a message type: "alive", "byebye", ...
QString messageTypeName(SsdpMessageType type);

// A fresh random version-4 UUID in canonical text form, without braces.
QString newDuid();

} // namespace ssdp

// The whole datagram announcing `device`. A search request stops after the
// address list (line end included); every other type ends with the cache
// control value and no line end.
QByteArray buildDatagram(SsdpMessageType type, const Device &device, int cacheControl, const QString &duid);

// A datagram that starts with our start line, with its headers by upper-cased name.
struct SsdpDatagram {
  QHash<QString, QString> headers;

  // The value trimmed, or "" when the header is missing.
  QString header(const QString &upperName) const;
  QString type() const { return header(QStringLiteral("TYPE")); }
};

// None for datagrams that are not ours (to be ignored without a word);
// throws std::runtime_error when the bytes are not UTF-8.
std::optional<SsdpDatagram> parseDatagram(const QByteArray &bytes);

// The sender described by an "alive" or "search_response"; throws
// (std::runtime_error or JsonFormatError) when any field is missing or invalid.
Device deviceFromHeaders(const SsdpDatagram &datagram, qint64 nowMs);

// What the listener does with one datagram.
struct SsdpAction {
  enum class Kind {
    ignore,       // not ours, an unknown type, or our own
    invalid,      // ours but malformed: logged and dropped
    publish,      // a peer is alive: hand `device` to the registry
    forget,       // a valid "byebye": parsed, then nothing else
    answerSearch, // a peer searches: answer the sender with a "search_response"
  };
  Kind kind = Kind::ignore;
  std::optional<Device> device;
};

// Decides what to do with `bytes` for the instance whose token is
// `localToken`. Never throws: a malformed datagram is logged as
// "ssdp socket listen" and comes back as `invalid`.
SsdpAction handleDatagram(const QByteArray &bytes, const QString &localToken, qint64 nowMs);
