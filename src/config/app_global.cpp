/*
 * Sets up the process-wide facts; init() has to run before preferences() or cacheHelper(), which
 * dereference pointers it fills.
 */
#include "config/app_global.h"

#include "config/version.h"
#include "platform/platform.h"
#include "utils/logger.h"


AppGlobal::AppGlobal(Platform &platform) : m_platform(platform) {}

QString AppGlobal::versionOf(const QString &productVersion) { return productVersion.section(QLatin1Char('+'), 0, 0); }

QCoro::Task<> AppGlobal::init() {
  logger.init(m_platform.temporaryDir());
  m_preferences = std::make_unique<PreferencesStore>(m_platform.configDir() + QStringLiteral("/preferences.ini"));
  // Takes the store by reference, so the store has to be created first.
  m_cacheHelper = std::make_unique<CacheHelper>(*m_preferences, m_platform);
  m_appVersion = versionOf(QStringLiteral(TOSSLY_PRODUCT_VERSION));
  m_computerName = m_platform.computerName();

  // Not awaited: only the first network reading consults the answer.
  m_platform.checkConnectivity().then([this](Connectivity connectivity) {
    // Until the answer arrives, wifiAtStart() reports false.
    m_wifiAtStart = connectivity == Connectivity::wifi;
  });
  co_return;
}
