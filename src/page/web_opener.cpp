/*
 * Hands an address to the opener only as the URL openableLink() made of it; without one, open()
 * returns false.
 */
#include "page/web_opener.h"

#include "utils/logger.h"
#include "utils/openable_link.h"

#include <QDesktopServices>

WebOpener::WebOpener() : m_open([](const QUrl &url) { return QDesktopServices::openUrl(url); }) {}

bool WebOpener::open(const QString &address) const {
  const std::optional<QUrl> url = openableLink(address);
  if (!url) {
    // Cut to 200 characters, so an overlong address cannot fill the log.
    logger.warning(QStringLiteral("Not opening an address that is not a web page or a mail address: ") +
                   address.left(200));
    return false;
  }
  logger.info(QStringLiteral("Opening: ") + url->toString());
  return m_open(*url);
}
