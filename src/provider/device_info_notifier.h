#pragma once

#include "model/device.h"

#include <QCoroTask>
#include <QObject>

class AppGlobal;

// Holds the local Device: built once by initDevice, afterwards only its
// addresses change.
class DeviceInfoNotifier final : public QObject {
  Q_OBJECT
public:
  explicit DeviceInfoNotifier(AppGlobal &global, QObject *parent = nullptr);

  const Device &state() const { return m_state; }

  QCoro::Task<Device> initDevice();
  void updateDeviceWithNetwork(const QStringList &addresses);

  // The first port tried for the server (tests move it off 12100).
  void setBasePort(int port) { m_basePort = port; }

  // The platform told to peers: there is no Linux member, and peers must not
  // be told a wrong one.
  static DeviceType localDeviceType();

Q_SIGNALS:
  void changed(const Device &device);

private:
  void setState(const Device &device);

  AppGlobal &m_global;
  Device m_state;
  int m_basePort;
};
