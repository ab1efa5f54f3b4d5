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
  // The ports the server may take, the first and the last: from the base
  // port up to the one below the liveness port.
  int firstServerPort() const { return m_basePort; }
  static int lastServerPort();
  // Whether the last initDevice found one of them free.
  bool freePortFound() const { return m_freePortFound; }
  // No server runs: peers are told port 0, which nothing can listen on,
  // rather than a port that another program may serve.
  void withoutServer();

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
  bool m_freePortFound = true;
};
