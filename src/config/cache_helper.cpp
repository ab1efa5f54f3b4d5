/*
 * Provides the token that identifies this device: the stored one, else a hash of the machine
 * identifier, else a random UUID, stored so later calls return the same.
 */
#include "config/cache_helper.h"

#include "config/preferences_store.h"
#include "platform/platform.h"

#include <QCryptographicHash>
#include <QUuid>

QCoro::Task<QString> CacheHelper::getDeviceToken() {
  const QString key = QString::fromLatin1(kDeviceTokenKey);
  const QString stored = m_preferences.getString(key);
  if (!stored.isEmpty())
    co_return stored;

  QString token;
  try {
    const QString machineId = co_await m_platform.machineId();
    if (!machineId.isEmpty())
      token = QString::fromLatin1(
          QCryptographicHash::hash(machineId.toUtf8(), QCryptographicHash::Sha256).toHex());
  } catch (...) {
    // No identifier service: a random identity, kept from now on.
  }
  // Also taken when the identifier was empty: hashing empty text would give all such machines the
  // same token.
  if (token.isEmpty())
    token = QUuid::createUuid().toString(QUuid::WithoutBraces);
  m_preferences.setString(key, token);
  co_return token;
}

CacheHelper::CacheHelper(PreferencesStore &preferences, Platform &platform)
    : m_preferences(preferences), m_platform(platform) {}
