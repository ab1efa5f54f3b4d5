#include "page/web_opener.h"

#include "utils/logger.h"

#include <QDesktopServices>

WebOpener::WebOpener() : m_open([](const QUrl &url) { return QDesktopServices::openUrl(url); }) {}

bool WebOpener::isWebAddress(const QUrl &url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QStringLiteral("https") || scheme == QStringLiteral("http")) &&
         !url.host().isEmpty();
}

bool WebOpener::open(const QString &address) const {
  const QUrl url(address.trimmed(), QUrl::StrictMode);
  if (!isWebAddress(url)) {
    logger.warning(QStringLiteral("Not opening an address that is not a web page: ") + address.left(200));
    return false;
  }
  logger.info(QStringLiteral("Opening in the browser: ") + url.toString());
  return m_open(url);
}
