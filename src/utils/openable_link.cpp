#include "utils/openable_link.h"

#include <algorithm>

namespace {

// A link that long is no link a person sent; it is not worth parsing.
constexpr qsizetype kMaxLinkLength = 8192;

bool hasControlCharacter(const QString &text) {
  return std::any_of(text.begin(), text.end(), [](QChar c) {
    return c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
           c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph;
  });
}

} // namespace

std::optional<QUrl> openableLink(const QString &address) {
  const QString trimmed = address.trimmed();
  if (trimmed.isEmpty() || trimmed.size() > kMaxLinkLength || hasControlCharacter(trimmed))
    return std::nullopt;
  // Blanks inside mean the text is not one address.
  if (std::any_of(trimmed.begin(), trimmed.end(), [](QChar c) { return c.isSpace(); }))
    return std::nullopt;
  // Tolerant: characters a link may hold unencoded (| or ^ in a path) are
  // encoded, not refused; the scheme and host decide all the same.
  const QUrl url(trimmed, QUrl::TolerantMode);
  if (!url.isValid() || url.isRelative())
    return std::nullopt;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
    if (url.host().isEmpty())
      return std::nullopt;
    return url;
  }
  if (scheme == QLatin1String("mailto")) {
    // A mail address, nothing the mail program could read as a host to fetch.
    if (url.path().isEmpty() || url.hasFragment() || !url.host().isEmpty())
      return std::nullopt;
    return url;
  }
  return std::nullopt;
}

bool isOpenableLink(const QString &address) { return openableLink(address).has_value(); }
