/*
 * Declares the desktop's answers to the platform interface. Folders, interfaces and launchers
 * answer directly, while Wi-Fi, connectivity and the machine identifier come as tasks.
 */
#pragma once

#include "platform/platform.h"

// The real platform on a desktop, from QtCore/QtNetwork and D-Bus only.
class DesktopPlatform final : public Platform {
  Q_OBJECT
public:
  explicit DesktopPlatform(QObject *parent = nullptr);

  QString documentsDir() const override;
  QString temporaryDir() const override;
  QString configDir() const override;
  std::optional<QString> downloadsDir() const override;
  QString computerName() const override;
  QList<NetworkInterfaceInfo> networkInterfaces() const override;
  QCoro::Task<std::optional<QString>> wifiIp() override;
  QCoro::Task<std::optional<QString>> wifiName() override;
  QCoro::Task<Connectivity> checkConnectivity() override;
  QCoro::Task<QString> machineId() override;
  bool openWithDefaultApp(const QString &path) override;
  bool showInFolder(const QString &path) override;
  void reportLaunch() override;

private:
  // Called once, by the constructor; a second call would add a second connection and double each
  // notification.
  void watchConnectivity();
};
