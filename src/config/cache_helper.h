#pragma once

#include <QCoroTask>
#include <QString>

class Platform;
class PreferencesStore;

// The persistent identity of this installation.
class CacheHelper final {
public:
  static constexpr auto kDeviceTokenKey = "device_token";

  CacheHelper(PreferencesStore &preferences, Platform &platform);

  // Never empty: the stored token, else one made now and stored.
  QCoro::Task<QString> getDeviceToken();

private:
  PreferencesStore &m_preferences;
  Platform &m_platform;
};
