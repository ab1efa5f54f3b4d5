/*
 * Turns the local device into announcement text and received bytes back into a decision for the
 * listener. Outgoing text comes from buildDatagram, which keeps each value on one line. Incoming
 * bytes pass from handleDatagram to decide, which splits them with parseDatagram and, for an
 * alive, a search response or a byebye, checks the fields with deviceFromHeaders. Bad fields are
 * reported by throwing, and handleDatagram turns an exception into an invalid action. No state is
 * kept between datagrams.
 */
#include "ssdp/ssdp_datagram.h"

#include "model/json_read.h"
#include "utils/logger.h"

#include <QStringDecoder>
#include <QUuid>

#include <algorithm>
#include <stdexcept>

namespace {

const QString kLineEnd = QStringLiteral("\r\n");

// A value goes on one line, whatever the settings hold: a line break in a
// name must not start a header of its own.
QString oneLine(QString value) {
  value.replace(QLatin1Char('\r'), QLatin1Char(' '));
  value.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return value;
}

QString headerLine(const char *name, const QString &value) {
  return QLatin1String(name) + QStringLiteral(": ") + oneLine(value);
}

QString addressListJson(const QStringList &addresses) {
  ordered_json list = ordered_json::array();
  for (const QString &address : addresses)
    list.push_back(toStd(address));
  // The replace handler puts a substitute character in place of invalid UTF-8, where the default
  // would throw. An empty list gives [].
  return fromStd(list.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

[[noreturn]] void fail(const QString &why) { throw std::runtime_error(why.toStdString()); }

QString boundedHeader(const SsdpDatagram &datagram, const char *name) {
  // The length is taken after trimming, in UTF-16 units: 4096 pass, 4097 throw. A missing header
  // reads as empty text and passes.
  const QString value = datagram.header(QLatin1String(name));
  if (value.size() > ssdp::kMaxValueLength)
    fail(QLatin1String(name) + QStringLiteral(" is too long"));
  return value;
}

// A decimal integer with an optional sign, nothing else.
qint64 decimal(const SsdpDatagram &datagram, const char *name) {
  const QString text = boundedHeader(datagram, name);
  const qsizetype digitsFrom = text.startsWith(QLatin1Char('+')) || text.startsWith(QLatin1Char('-')) ? 1 : 0;
  // +15 gives 15. Empty text and a lone sign fail because no digit follows; 9223372036854775808 is
  // all digits but overflows, so toLongLong leaves ok false.
  const bool digitsOnly = text.size() > digitsFrom && std::all_of(text.begin() + digitsFrom, text.end(),
                                                                  [](QChar c) { return c >= u'0' && c <= u'9'; });
  bool ok = false;
  const qint64 value = digitsOnly ? text.toLongLong(&ok) : 0;
  if (!ok)
    fail(QLatin1String(name) + QStringLiteral(" is not a decimal integer: ") + text.left(64));
  return value;
}

// Four decimal parts of 0 to 255, without signs, spaces or leading zeros.
bool isIpv4(const QString &text) {
  const QStringList parts = text.split(QLatin1Char('.'));
  if (parts.size() != 4)
    return false;
  for (const QString &part : parts) {
    // At most three digits, so toInt below cannot overflow; 0 passes, 010 does not.
    if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part.startsWith(QLatin1Char('0'))))
      return false;
    if (!std::all_of(part.begin(), part.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
      return false;
    if (part.toInt() > 255)
      return false;
  }
  return true;
}

QStringList addressList(const SsdpDatagram &datagram) {
  const ordered_json list = json_read::parse(boundedHeader(datagram, "DI").toUtf8());
  if (!list.is_array())
    fail(QStringLiteral("DI is not a list"));
  // Counted before the entries are read: 16 pass, 17 throw. An empty list is accepted.
  if (list.size() > static_cast<size_t>(ssdp::kMaxAddresses))
    fail(QStringLiteral("DI has too many addresses"));
  QStringList addresses;
  for (const ordered_json &entry : list) {
    if (!entry.is_string())
      fail(QStringLiteral("DI holds something other than text"));
    const QString address = fromStd(entry.get<std::string>());
    if (!isIpv4(address))
      fail(QStringLiteral("DI holds something other than an IPv4 address"));
    addresses.append(address);
  }
  addresses.sort();
  return addresses;
}

} // namespace

namespace ssdp {

QString messageTypeName(SsdpMessageType type) {
  switch (type) {
  case SsdpMessageType::alive:
    return QStringLiteral("alive");
  case SsdpMessageType::byebye:
    return QStringLiteral("byebye");
  case SsdpMessageType::searchRequest:
    return QStringLiteral("search_request");
  case SsdpMessageType::searchResponse:
    break;
  }
  return QStringLiteral("search_response");
}

QString newDuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

} // namespace ssdp

QByteArray buildDatagram(SsdpMessageType type, const Device &device, int cacheControl, const QString &duid) {
  QStringList lines{
      QLatin1String(ssdp::kStartLine),
      headerLine("version", QLatin1String(ssdp::kProtocolVersion)),
      headerLine("TYPE", ssdp::messageTypeName(type)),
      headerLine("DTOKEN", device.token),
      headerLine("DUID", duid),
      headerLine("DI", addressListJson(device.ip)),
  };
  // The short form is enough for a search, since decide() reads just its TYPE and DTOKEN. The
  // other types go on with the fields deviceFromHeaders needs.
  if (type == SsdpMessageType::searchRequest)
    return (lines.join(kLineEnd) + kLineEnd).toUtf8();
  lines << headerLine("DN", device.name) << headerLine("DP", QString::number(device.port))
        << headerLine("DT", deviceTypeName(device.deviceType)) << headerLine("DC", QString::number(cacheControl));
  return lines.join(kLineEnd).toUtf8();
}

QString SsdpDatagram::header(const QString &upperName) const { return headers.value(upperName).trimmed(); }

std::optional<SsdpDatagram> parseDatagram(const QByteArray &bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The decoding happens in this conversion, so hasError() is asked afterwards. Stateless makes a
  // sequence cut off at the end an error rather than something to be completed later.
  const QString text = decoder.decode(bytes);
  if (decoder.hasError())
    fail(QStringLiteral("not UTF-8"));

  const QStringList lines = text.split(kLineEnd);
  if (lines.first().trimmed() != QLatin1String(ssdp::kStartLine))
    return std::nullopt;

  SsdpDatagram datagram;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QString &line = lines[i];
    // Cut at the first colon, so a device name may hold further ones. Lines without a colon are
    // skipped, and a repeated header keeps its last value.
    const qsizetype colon = line.indexOf(QLatin1Char(':'));
    if (line.trimmed().isEmpty() || colon < 0)
      continue;
    // The name keeps its spaces: " DP" is not "DP".
    datagram.headers.insert(line.left(colon).toUpper(), line.mid(colon + 1));
  }
  return datagram;
}

Device deviceFromHeaders(const SsdpDatagram &datagram, qint64 nowMs) {
  Device device;
  const qint64 cacheControl = decimal(datagram, "DC");
  if (cacheControl < 0)
    fail(QStringLiteral("DC is negative"));
  device.cacheControl = cacheControl;
  device.name = boundedHeader(datagram, "DN");
  device.token = boundedHeader(datagram, "DTOKEN");
  device.ip = addressList(datagram);
  const qint64 port = decimal(datagram, "DP");
  // Checked before the cast to int, which could wrap: 4294979396 is 2^32 + 12100 and would come
  // out as 12100.
  if (port < 0 || port > 65535)
    fail(QStringLiteral("DP is out of range"));
  device.port = static_cast<int>(port);
  device.deviceType = getDeviceTypeFromString(boundedHeader(datagram, "DT"));
  device.aliveDuration = nowMs;
  device.realIp = std::nullopt;
  return device;
}

namespace {

SsdpAction decide(const QByteArray &bytes, const QString &localToken, qint64 nowMs) {
  const std::optional<SsdpDatagram> datagram = parseDatagram(bytes);
  if (!datagram)
    return {};
  const QString type = datagram->type();
  if (type == ssdp::messageTypeName(SsdpMessageType::alive) ||
      type == ssdp::messageTypeName(SsdpMessageType::searchResponse)) {
    // Parsed in full before the token is compared, so a malformed datagram is invalid even when it
    // is our own.
    Device device = deviceFromHeaders(*datagram, nowMs);
    if (device.token == localToken)
      return {};
    return {SsdpAction::Kind::publish, std::move(device)};
  }
  if (type == ssdp::messageTypeName(SsdpMessageType::byebye))
    return {SsdpAction::Kind::forget, deviceFromHeaders(*datagram, nowMs)};
  if (type == ssdp::messageTypeName(SsdpMessageType::searchRequest)) {
    // The token is read directly because deviceFromHeaders would throw: a search request carries
    // no DC or DP.
    if (datagram->header(QStringLiteral("DTOKEN")) == localToken)
      return {};
    return {SsdpAction::Kind::answerSearch, std::nullopt};
  }
  return {};
}

} // namespace

SsdpAction handleDatagram(const QByteArray &bytes, const QString &localToken, qint64 nowMs) {
  try {
    return decide(bytes, localToken, nowMs);
  } catch (...) {
    // The exception ends here, so one malformed datagram does not break off the loop in
    // _readPending or reach the event loop.
    logger.error(QStringLiteral("ssdp socket listen"));
    return {SsdpAction::Kind::invalid, std::nullopt};
  }
}
