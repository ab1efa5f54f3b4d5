#include "net/http_client_log.h"

#include <QRegularExpression>

namespace http_client_log {

namespace {
constexpr auto kTokenKey = "token";
constexpr QChar kEllipsis = QChar(0x2026);
} // namespace

QString shortenSecret(const QString &secret) {
  QString shown = secret.left(kSecretPrefixLength);
  if (shown.size() == kSecretPrefixLength && shown.back().isHighSurrogate())
    shown.chop(1);
  return shown + kEllipsis;
}

QString redactUrl(const QString &url) {
  const qsizetype queryStart = url.indexOf(QLatin1Char('?'));
  if (queryStart < 0)
    return url;
  QStringList entries = url.mid(queryStart + 1).split(QLatin1Char('&'));
  for (QString &entry : entries) {
    const qsizetype equals = entry.indexOf(QLatin1Char('='));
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
    result += QStringView(text).mid(copied, match.capturedStart(2) - copied);
    result += shortenSecret(match.captured(2));
    copied = match.capturedEnd(2);
  }
  result += QStringView(text).mid(copied);
  return result;
}

ordered_json redactStrings(const ordered_json &value) {
  if (value.is_string())
    return toStd(shortenSecret(fromStd(value.get<std::string>())));
  if (value.is_object()) {
    ordered_json result = ordered_json::object();
    for (const auto &[key, item] : value.items())
      result[key] = redactStrings(item);
    return result;
  }
  if (value.is_array()) {
    ordered_json result = ordered_json::array();
    for (const ordered_json &item : value)
      result.push_back(redactStrings(item));
    return result;
  }
  return value;
}

QStringList wrap(const QString &text, int width) {
  QStringList lines;
  const QStringList paragraphs = text.split(QLatin1Char('\n'));
  for (QString paragraph : paragraphs) {
    if (paragraph.endsWith(QLatin1Char('\r')))
      paragraph.chop(1);
    if (paragraph.isEmpty()) {
      lines.append(QString());
      continue;
    }
    qsizetype start = 0;
    while (start < paragraph.size()) {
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
