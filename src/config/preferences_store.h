#pragma once

#include <QSettings>
#include <QString>

// The platform's store of string preferences; one file in the config folder.
class PreferencesStore final {
public:
  explicit PreferencesStore(const QString &filePath);

  // "" when the key is absent.
  QString getString(const QString &key) const;
  void setString(const QString &key, const QString &value);
  // Takes in what another process wrote to the file since it was last read.
  void reload();

private:
  mutable QSettings m_settings;
};
