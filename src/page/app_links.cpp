#include "page/app_links.h"

#include "page/qml_instance.h"
#include "page/web_opener.h"
#include "utils/logger.h"
#include "view/dialog/toast_host.h"

namespace {

// The toast before the log folder opens; the menu shows it as it is in every language.
constexpr auto kShareLogToast = "Share Log";

} // namespace

QPointer<AppLinks> AppLinks::s_instance;

AppLinks::AppLinks(AppAddresses addresses, QString version, const WebOpener &opener, Platform &platform,
                   ToastHost *toasts, QObject *parent)
    : QObject(parent), m_addresses(std::move(addresses)), m_version(std::move(version)), m_opener(opener),
      m_platform(platform), m_toasts(toasts) {}

void AppLinks::openIfSet(const QString &address) {
  if (!address.isEmpty())
    m_opener.open(address);
}

void AppLinks::openDownloadPage() { openIfSet(m_addresses.downloadPage); }

void AppLinks::openCommunity() { openIfSet(m_addresses.community); }

void AppLinks::openSocial() { openIfSet(m_addresses.social); }

void AppLinks::openFeedback() { openIfSet(m_addresses.feedback); }

void AppLinks::shareLog() {
  if (m_toasts)
    m_toasts->show(QString::fromLatin1(kShareLogToast));
  logger.exportLog(m_platform);
}

void AppLinks::setInstance(AppLinks *instance) { s_instance = instance; }

AppLinks *AppLinks::create(QQmlEngine *, QJSEngine *jsEngine) { return qmlInstance(s_instance, jsEngine); }
