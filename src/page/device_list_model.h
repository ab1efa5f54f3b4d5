#pragma once

#include "model/device.h"

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;
class SSDPNotifier;

// The registry's peers as the device row shows them, in the registry's order.
// Each new list is applied as row removals, moves, inserts and data changes
// computed by token, never as a reset, so a tile keeps its delegate (and its
// animations) while others come and go.
class DeviceListModel final : public QAbstractListModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(Devices)
  QML_SINGLETON
  Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
  enum Role { TokenRole = Qt::UserRole + 1, NameRole, DeviceTypeRole, AddressRole };

  // Follows the registry from now on.
  explicit DeviceListModel(SSDPNotifier &registry, QObject *parent = nullptr);

  int rowCount(const QModelIndex &parent = QModelIndex()) const override;
  QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return int(m_devices.size()); }
  const QList<Device> &devices() const { return m_devices; }
  // Brings the rows to `devices` (unique tokens) step by step.
  void setDevices(const QList<Device> &devices);

  // The confirmed address, else the first announced one.
  static QString addressOf(const Device &device);

  static void setInstance(DeviceListModel *instance);
  static DeviceListModel *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

Q_SIGNALS:
  void countChanged();

private:
  // Private: a default-constructible singleton would be built by Qt 6.4's
  // QML engine itself instead of being asked of create().
  explicit DeviceListModel(QObject *parent = nullptr);
  QList<Device> m_devices;
  static QPointer<DeviceListModel> s_instance;
};
