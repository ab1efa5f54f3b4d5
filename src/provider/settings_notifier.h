#pragma once

#include "model/settings.h"

#include <QCoroTask>
#include <QObject>

class Platform;

class SettingsNotifier final : public QObject {
  Q_OBJECT
public:
  explicit SettingsNotifier(QObject *parent = nullptr);

  const Settings &state() const { return m_state; }
  // Used by `tossly serve --dir`; the program itself never changes the settings.
  void setDestination(const std::optional<QString> &destination);
  // Takes effect for the next send request; AppContext::saveReceivePolicy
  // also stores it.
  void setReceivePolicy(ReceivePolicy policy);

Q_SIGNALS:
  void changed(const Settings &settings);

private:
  Settings m_state;
};

// The platform's Downloads folder with forward slashes; throws when the
// platform reports none.
QCoro::Task<QString> getDestinationDir(const Platform &platform);
