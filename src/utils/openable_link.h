#pragma once

#include <QString>
#include <QUrl>

#include <optional>

// The one rule for addresses this program hands to the system's opener when
// it did not make them itself (a received text, the update manifest, the
// configured outside addresses): only web pages (http, https, with a host)
// and mail addresses (mailto) open. Anything else (file:, smb:, ftp:, a
// desktop's own schemes) could start local programs or open local files.
//
// The address as given, with surrounding blanks dropped; none when it is not
// one of those, holds a control character, or does not parse.
std::optional<QUrl> openableLink(const QString &address);
bool isOpenableLink(const QString &address);
