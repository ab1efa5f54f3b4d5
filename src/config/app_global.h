#pragma once

#include "config/cache_helper.h"
#include "config/preferences_store.h"

#include <QCoroTask>
#include <QString>

#include <memory>

class Platform;

// Process-wide facts set once at start-up, before anything else runs.
class AppGlobal final {
public:
  explicit AppGlobal(Platform &platform);

  // Log, preferences store, version, device facts, connectivity at start.
  QCoro::Task<> init();

  Platform &platform() const { return m_platform; }
  PreferencesStore &preferences() const { return *m_preferences; }
  CacheHelper &cacheHelper() const { return *m_cacheHelper; }
  // "1.1.1" of the product version "1.1.1+53".
  QString appVersion() const { return m_appVersion; }
  // The computer name from the device facts; "" when there is none.
  QString computerName() const { return m_computerName; }
  bool wifiAtStart() const { return m_wifiAtStart; }

  // The product version up to its first "+"; "" for "".
  static QString versionOf(const QString &productVersion);

private:
  Platform &m_platform;
  std::unique_ptr<PreferencesStore> m_preferences;
  std::unique_ptr<CacheHelper> m_cacheHelper;
  QString m_appVersion;
  QString m_computerName;
  bool m_wifiAtStart = false;
};
