#pragma once

#include "model/json_read.h"

#include <QString>
#include <QStringList>

// Pure text helpers for the client's log. Upload tokens are secrets: a log
// line shows at most their first few characters.
namespace http_client_log {

inline constexpr int kLineWidth = 90;
inline constexpr int kSecretPrefixLength = 8;

// First kSecretPrefixLength characters and "…", whatever the length.
QString shortenSecret(const QString &secret);

// The value of every "token" query parameter shortened; the rest of the URL
// exactly as given (it may hold unencoded characters).
QString redactUrl(const QString &url);

// Free text (e.g. a Qt error message quoting the URL): every "?token=" or
// "&token=" value shortened.
QString redactText(const QString &text);

// Every string value in the tree shortened; keys and structure unchanged.
ordered_json redactStrings(const ordered_json &value);

// Lines of at most width characters: text is cut at line breaks and then into
// chunks, never inside a surrogate pair.
QStringList wrap(const QString &text, int width = kLineWidth);

} // namespace http_client_log
