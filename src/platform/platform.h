#pragma once

#include <QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

// What the network looks like to the connectivity service.
enum class Connectivity { none, wifi, ethernet, mobile, other };

// One network interface with its IPv4 addresses in the order the system lists them.
struct NetworkInterfaceInfo {
  QString name;
  bool isLoopback = false;
  bool isUp = true;
  QList<QHostAddress> ipv4;
};

// Everything the operating system gives the program, behind one seam so that
// tests can replace it (see tests/support/fake_platform.h).
class Platform : public QObject {
  Q_OBJECT
public:
  using QObject::QObject;
  ~Platform() override = default;

  virtual QString documentsDir() const = 0;
  virtual QString temporaryDir() const = 0;
  // The folder the preferences store lives in.
  virtual QString configDir() const = 0;
  // None when the platform reports no Downloads folder.
  virtual std::optional<QString> downloadsDir() const = 0;
  // The computer name; "" when the platform has none.
  virtual QString computerName() const = 0;

  virtual QList<NetworkInterfaceInfo> networkInterfaces() const = 0;
  // The Wi-Fi IPv4 address, none when there is none; throws when the service fails.
  virtual QCoro::Task<std::optional<QString>> wifiIp() = 0;
  // The Wi-Fi network's name, none when unknown; throws when the service fails.
  virtual QCoro::Task<std::optional<QString>> wifiName() = 0;
  virtual QCoro::Task<Connectivity> checkConnectivity() = 0;

  // The machine identifier; throws when the platform provides no such service.
  virtual QCoro::Task<QString> machineId() = 0;

  // Opens a file or folder with its default application, never through a shell.
  virtual bool openWithDefaultApp(const QString &path) = 0;
  // Shows the file selected in the system's file manager, never through a shell.
  virtual bool showInFolder(const QString &path) = 0;

  // Records one launch event; never fails and sends nothing anywhere.
  virtual void reportLaunch() = 0;

Q_SIGNALS:
  void connectivityChanged(Connectivity connectivity);
};
