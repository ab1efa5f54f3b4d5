/*
 * Keeps string preferences in an INI file through QSettings.
 */
#include "config/preferences_store.h"

PreferencesStore::PreferencesStore(const QString &filePath) : m_settings(filePath, QSettings::IniFormat) {}

QString PreferencesStore::getString(const QString &key) const { return m_settings.value(key).toString(); }

void PreferencesStore::setString(const QString &key, const QString &value) {
  m_settings.setValue(key, value);
  // Writes the value out now instead of at QSettings' next automatic sync, so other processes can
  // read it.
  m_settings.sync();
}

void PreferencesStore::reload() { m_settings.sync(); }
