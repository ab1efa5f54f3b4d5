#pragma once

#include <QString>
#include <QUrl>

#include <functional>

// Opens outside addresses (the update manifest's download address, the
// menu's pages) with the system's opener, under the one rule for addresses
// this program did not make (openableLink): web pages and mail addresses
// only, never local programs or files.
class WebOpener final {
public:
  using Open = std::function<bool(const QUrl &url)>;

  // The system's opener.
  WebOpener();
  // Tests: record instead of opening.
  explicit WebOpener(Open open) : m_open(std::move(open)) {}

  // False when the address is refused or could not be handed on.
  bool open(const QString &address) const;

private:
  Open m_open;
};
