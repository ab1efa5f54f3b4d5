#pragma once

#include <QString>
#include <QUrl>

#include <functional>

// Opens web addresses in the user's browser. Only http and https addresses
// with a host are opened: some come from outside (the update manifest's
// download address) and must not start local programs or files.
class WebOpener final {
public:
  using Open = std::function<bool(const QUrl &url)>;

  // The system's browser.
  WebOpener();
  // Tests: record instead of opening.
  explicit WebOpener(Open open) : m_open(std::move(open)) {}

  static bool isWebAddress(const QUrl &url);
  // False when the address is refused or could not be handed on.
  bool open(const QString &address) const;

private:
  Open m_open;
};
