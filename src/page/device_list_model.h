#pragma once

#include "model/device.h"

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <type_traits>

class QJSEngine;
class QQmlEngine;
class RememberedDevicesNotifier;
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
  // addedAddress: the remembered address the device answered at; empty when
  // it was found otherwise.
  enum Role { TokenRole = Qt::UserRole + 1, NameRole, DeviceTypeRole, AddressRole, AddedAddressRole };

  explicit DeviceListModel(QObject *parent);
  // Follows the registry from now on.
  explicit DeviceListModel(SSDPNotifier &registry, QObject *parent = nullptr);

  int rowCount(const QModelIndex &parent = QModelIndex()) const override;
  QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return int(m_devices.size()); }
  const QList<Device> &devices() const { return m_devices; }
  // Tells which devices were added by address from now on.
  void setRemembered(RememberedDevicesNotifier *remembered);
  // Brings the rows to `devices` (unique tokens) step by step.
  void setDevices(const QList<Device> &devices);

  // The confirmed address, else the first announced one.
  static QString addressOf(const Device &device);

  static void setInstance(DeviceListModel *instance);
  static DeviceListModel *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

Q_SIGNALS:
  void countChanged();

private:
  QList<Device> m_devices;
  QPointer<RememberedDevicesNotifier> m_remembered;
  static QPointer<DeviceListModel> s_instance;
};

// Qt 6.4 builds a QML singleton with its default constructor when it has
// one, ignoring create(): there must be none, or QML gets an empty copy.
static_assert(!std::is_default_constructible_v<DeviceListModel>);
