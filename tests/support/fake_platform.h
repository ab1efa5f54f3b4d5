/*
 * Stands in for the real platform layer in tests, answering queries from public fields that a test
 * can change at any moment. Actions go the other way: opening or showing a path appends it to a
 * list and reports success, and launches are counted. The failure switches make the coroutine
 * queries throw inside the task, so a caller meets the error when it awaits the result.
 */
#pragma once

#include "platform/platform.h"

#include <QStringList>

#include <stdexcept>

// A platform whose every answer the test sets.
class FakePlatform final : public Platform {
  Q_OBJECT
public:
  explicit FakePlatform(const QString &root = QString(), QObject *parent = nullptr) : Platform(parent) {
    // With an empty root the three folder strings stay empty and downloads holds no value at all.
    // The folders are only named here, not created.
    if (!root.isEmpty()) {
      documents = root + QStringLiteral("/Documents");
      temporary = root + QStringLiteral("/tmp");
      config = root + QStringLiteral("/config");
      downloads = root + QStringLiteral("/Downloads");
    }
  }

  QString documents;
  QString temporary;
  QString config;
  std::optional<QString> downloads;
  QString hostName = QStringLiteral("test-host");
  QList<NetworkInterfaceInfo> interfaces;
  std::optional<QString> wifiAddress;
  // Makes both wifiIp() and wifiName() throw, which is different from an unset value: that one
  // completes normally with nothing in it.
  bool wifiFails = false;
  std::optional<QString> wifiNetworkName;
  Connectivity connectivity = Connectivity::ethernet;
  std::optional<QString> machineIdentifier; // none: the service fails
  QStringList opened;
  QStringList shown;
  int launches = 0;

  QString documentsDir() const override { return documents; }
  QString temporaryDir() const override { return temporary; }
  QString configDir() const override { return config; }
  std::optional<QString> downloadsDir() const override { return downloads; }
  QString computerName() const override { return hostName; }
  QList<NetworkInterfaceInfo> networkInterfaces() const override { return interfaces; }
  QCoro::Task<std::optional<QString>> wifiIp() override {
    if (wifiFails)
      throw std::runtime_error("wifi service failed");
    co_return wifiAddress;
  }
  QCoro::Task<std::optional<QString>> wifiName() override {
    if (wifiFails)
      throw std::runtime_error("wifi service failed");
    co_return wifiNetworkName;
  }
  QCoro::Task<Connectivity> checkConnectivity() override { co_return connectivity; }
  QCoro::Task<QString> machineId() override {
    if (!machineIdentifier)
      throw std::runtime_error("no identifier service");
    co_return *machineIdentifier;
  }
  bool openWithDefaultApp(const QString &path) override {
    opened.append(path);
    return true;
  }
  bool showInFolder(const QString &path) override {
    shown.append(path);
    return true;
  }
  void reportLaunch() override { ++launches; }

  // One interface named `name` with the given addresses.
  void addInterface(const QString &name, const QStringList &addresses, bool loopback = false) {
    // Every call appends a new entry, so using one name twice gives two interfaces rather than one
    // with merged addresses.
    NetworkInterfaceInfo info;
    info.name = name;
    info.isLoopback = loopback;
    for (const QString &address : addresses)
      info.ipv4.append(QHostAddress(address));
    interfaces.append(info);
  }
};
