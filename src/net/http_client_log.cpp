/*
 * Cuts secrets down to a short prefix in URLs, free text and JSON, and breaks text into lines for
 * the log. The three redact functions differ in how they find a secret, but all leave the cut
 * itself to shortenSecret(). wrap() knows nothing of secrets, so text has to be redacted before it
 * is wrapped: a token split over two lines would no longer match as a whole.
 */
#include "net/http_client_log.h"

#include <QRegularExpression>

#include <vector>

namespace http_client_log {

namespace {
constexpr auto kTokenKey = "token";
constexpr QChar kEllipsis = QChar(0x2026);
} // namespace

QString shortenSecret(const QString &secret) {
  QString shown = secret.left(kSecretPrefixLength);
  // The cut may fall between the halves of a surrogate pair: seven letters and an emoji give the
  // seven letters and the ellipsis, not a lone half.
  if (shown.size() == kSecretPrefixLength && shown.back().isHighSurrogate())
    shown.chop(1);
  return shown + kEllipsis;
}

QString redactUrl(const QString &url) {
  const qsizetype queryStart = url.indexOf(QLatin1Char('?'));
  if (queryStart < 0)
    return url;
  // Splitting keeps empty entries, so the join below restores each "&" where it was.
  QStringList entries = url.mid(queryStart + 1).split(QLatin1Char('&'));
  for (QString &entry : entries) {
    const qsizetype equals = entry.indexOf(QLatin1Char('='));
    // The name must match exactly, case included: "?token=abcdefghij&x=1" becomes
    // "?token=abcdefgh…&x=1", while "Token=" is left alone.
    if (equals < 0 || QStringView(entry).left(equals) != QLatin1String(kTokenKey))
      continue;
    entry = entry.left(equals + 1) + shortenSecret(entry.mid(equals + 1));
  }
  return url.left(queryStart + 1) + entries.join(QLatin1Char('&'));
}

QString redactText(const QString &text) {
  static const QRegularExpression tokenParameter(QStringLiteral("([?&]token=)([^&#\\s]*)"));
  QString result;
  qsizetype copied = 0;
  auto matches = tokenParameter.globalMatch(text);
  while (matches.hasNext()) {
    const QRegularExpressionMatch match = matches.next();
    // Group 2 is the value alone, so this copies everything since the last value, "token="
    // included.
    result += QStringView(text).mid(copied, match.capturedStart(2) - copied);
    result += shortenSecret(match.captured(2));
    copied = match.capturedEnd(2);
  }
  result += QStringView(text).mid(copied);
  return result;
}

ordered_json redactStrings(const ordered_json &value) {
  // With an explicit stack: the tree may come from a peer, and its depth is
  // not this function's to trust.
  struct Step {
    const ordered_json *from;
    ordered_json *to;
  };
  ordered_json result;
  std::vector<Step> pending{{&value, &result}};
  // The order of the steps doesn't matter, as each writes only to its own place in the result.
  while (!pending.empty()) {
    const Step step = pending.back();
    pending.pop_back();
    const ordered_json &from = *step.from;
    if (from.is_string()) {
      *step.to = toStd(shortenSecret(fromStd(from.get_ref<const std::string &>())));
    } else if (from.is_object()) {
      *step.to = ordered_json::object();
      // Keys are unique already: append without ordered_map's search. The
      // reserve keeps the places handed to pending where they are.
      auto &members = static_cast<ordered_json::object_t::Container &>(*step.to->get_ptr<ordered_json::object_t *>());
      members.reserve(from.size());
      for (const auto &[key, item] : from.get_ref<const ordered_json::object_t &>()) {
        // The null holds the place until the member's own step fills it.
        members.emplace_back(key, nullptr);
        pending.push_back({&item, &members.back().second});
      }
    } else if (from.is_array()) {
      *step.to = ordered_json::array();
      auto &elements = *step.to->get_ptr<ordered_json::array_t *>();
      // Sized in full before any address is taken, since later growth would move the elements.
      elements.resize(from.size());
      for (std::size_t i = 0; i < from.size(); ++i)
        pending.push_back({&from[i], &elements[i]});
    } else {
      *step.to = from;
    }
  }
  return result;
}

// The width must be at least 1, or start would never advance.
QStringList wrap(const QString &text, int width) {
  QStringList lines;
  const QStringList paragraphs = text.split(QLatin1Char('\n'));
  for (QString paragraph : paragraphs) {
    if (paragraph.endsWith(QLatin1Char('\r')))
      paragraph.chop(1);
    // The loop below adds nothing for an empty paragraph, so blank lines are kept here.
    if (paragraph.isEmpty()) {
      lines.append(QString());
      continue;
    }
    qsizetype start = 0;
    while (start < paragraph.size()) {
      // At width 90, 200 characters give lines of 90, 90 and 20. The length > 1 test below keeps a
      // width of 1 from shrinking to 0 and looping forever.
      qsizetype length = qMin<qsizetype>(width, paragraph.size() - start);
      // Keep a surrogate pair on one line.
      if (start + length < paragraph.size() && length > 1 &&
          paragraph.at(start + length - 1).isHighSurrogate())
        --length;
      lines.append(paragraph.mid(start, length));
      start += length;
    }
  }
  return lines;
}

} // namespace http_client_log
