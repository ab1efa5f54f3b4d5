/*
 * Turns the text a person types for a peer into a host and a port, or into a message saying what
 * is wrong with it. parseHostPort trims the text, cuts it at the colon and checks the port, then
 * gives the host to isIPv4 or isHostName depending on its characters. Those two only answer yes or
 * no; the messages are chosen in parseHostPort. No name is looked up, so a well-formed host may
 * still not exist.
 */
#include "config/host_port.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

// RFC 1035's bounds on a name and each of its labels.
constexpr qsizetype kMaxHostNameLength = 253;
constexpr qsizetype kMaxLabelLength = 63;

// Four decimal numbers from 0 to 255, without leading zeros, which some
// resolvers would read as octal.
bool isIPv4(const QString &host) {
  const QStringList parts = host.split(QLatin1Char('.'));
  if (parts.size() != 4)
    return false;
  for (const QString &part : parts) {
    // A doubled, leading or trailing dot leaves an empty part, so "1..2.3" fails here although it
    // splits into four. "0" passes, "01" does not.
    if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part.startsWith(QLatin1Char('0'))))
      return false;
    bool ok = false;
    const int value = part.toInt(&ok);
    if (!ok || value < 0 || value > 255)
      return false;
  }
  return true;
}

bool isHostName(const QString &host) {
  if (host.isEmpty() || host.size() > kMaxHostNameLength)
    return false;
  // Each label starts and ends with a letter or digit, with hyphens only between. An empty label
  // never matches, so "a..b" and "a." are refused.
  static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?$"));
  for (const QString &part : host.split(QLatin1Char('.'))) {
    if (part.size() > kMaxLabelLength || !label.match(part).hasMatch())
      return false;
  }
  return true;
}

} // namespace

std::optional<HostPort> parseHostPort(const QString &text, QString *error, int defaultPort) {
  const auto fail = [error](const QString &message) -> std::optional<HostPort> {
    if (error)
      *error = message;
    return std::nullopt;
  };
  const QString value = text.trimmed();
  if (value.isEmpty())
    return fail(QStringLiteral("a HOST is needed"));
  if (value.contains(QLatin1Char('/')) || value.contains(QLatin1Char('@')) || value.contains(QLatin1Char('?')) ||
      value.contains(QLatin1Char('#')))
    return fail(QStringLiteral("\"%1\": give HOST[:PORT] alone, without a scheme, user or path").arg(value));
  if (value.count(QLatin1Char(':')) > 1)
    return fail(QStringLiteral("\"%1\": HOST must be an IPv4 address or a host name").arg(value));

  // Starts as if no port was given; the colon branch overwrites both fields.
  HostPort result{value, defaultPort};
  if (const qsizetype colon = value.indexOf(QLatin1Char(':')); colon >= 0) {
    result.host = value.left(colon);
    const QString port = value.mid(colon + 1);
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
    bool ok = digits.match(port).hasMatch();
    // Five digits at most always fit an int, so the range check below sees the true number:
    // "99999" arrives as 99999 and is refused. An empty port, as in "host:", fails the pattern.
    result.port = ok ? port.toInt(&ok) : 0;
    if (!ok || result.port < 1 || result.port > 65535)
      return fail(QStringLiteral("\"%1\": the port must be a number from 1 to 65535").arg(value));
  }
  // All digits and dots is meant as an address, and must be a whole one.
  static const QRegularExpression numeric(QStringLiteral("^[0-9.]+$"));
  // "1.2.3" goes to isIPv4 and is refused, though isHostName would accept it as three labels.
  const bool valid = numeric.match(result.host).hasMatch() ? isIPv4(result.host) : isHostName(result.host);
  if (!valid)
    return fail(QStringLiteral("\"%1\": HOST must be an IPv4 address or a host name").arg(result.host));
  return result;
}
