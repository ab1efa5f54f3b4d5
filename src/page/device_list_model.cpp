/*
 * Keeps a list of rows in step with the device registry by editing the rows in place. setDevices
 * does this in three passes, removals, then moves, then inserts and updates, and each pass relies
 * on the state the one before it left. data answers from the stored devices, except for the added
 * address, which it asks of the remembered-devices notifier at that moment. QML gets the instance
 * that setInstance stored.
 */
#include "page/device_list_model.h"

#include "model/device_type.h"
#include "page/qml_instance.h"
#include "provider/remembered_devices_notifier.h"
#include "provider/ssdp_notifier.h"

#include <QSet>

QPointer<DeviceListModel> DeviceListModel::s_instance;

namespace {

// Returns -1 when no row from `from` on has the token.
qsizetype indexOfToken(const QList<Device> &devices, const QString &token, qsizetype from = 0) {
  for (qsizetype i = from; i < devices.size(); ++i) {
    if (devices[i].token == token)
      return i;
  }
  return -1;
}

// What a row shows; other fields (the last sign of life) change with every
// announcement and must not repaint a tile.
bool showsSame(const Device &a, const Device &b) {
  // Addresses are compared as shown, so a change further down the announced list does not count.
  return a.name == b.name && a.deviceType == b.deviceType &&
         DeviceListModel::addressOf(a) == DeviceListModel::addressOf(b);
}

} // namespace

DeviceListModel::DeviceListModel(QObject *parent) : QAbstractListModel(parent) {}

DeviceListModel::DeviceListModel(SSDPNotifier &registry, QObject *parent) : DeviceListModel(parent) {
  // The current list is taken over by hand, because the signal only brings later ones.
  setDevices(registry.state());
  connect(&registry, &SSDPNotifier::changed, this, &DeviceListModel::setDevices);
}

int DeviceListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_devices.size()); }

QVariant DeviceListModel::data(const QModelIndex &index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return {};
  const Device &device = m_devices[index.row()];
  switch (role) {
  case TokenRole:
    return device.token;
  case Qt::DisplayRole:
  case NameRole:
    return device.name;
  case DeviceTypeRole:
    return deviceTypeName(device.deviceType);
  case AddressRole:
    return addressOf(device);
  case AddedAddressRole:
    // Not stored in the row, so setRemembered has to announce the role when the notifier changes.
    // Empty when no notifier is set or it has been destroyed.
    return m_remembered ? m_remembered->addressOf(device.token) : QString();
  default:
    return {};
  }
}

QHash<int, QByteArray> DeviceListModel::roleNames() const {
  return {{TokenRole, "token"},
          {NameRole, "name"},
          {DeviceTypeRole, "deviceType"},
          {AddressRole, "address"},
          {AddedAddressRole, "addedAddress"}};
}

QString DeviceListModel::addressOf(const Device &device) {
  // A confirmed address that is an empty string counts as missing.
  if (device.realIp && !device.realIp->isEmpty())
    return *device.realIp;
  return device.ip.isEmpty() ? QString() : device.ip.first();
}

void DeviceListModel::setRemembered(RememberedDevicesNotifier *remembered) {
  // Without this, changes in the former notifier would still refresh the rows.
  if (m_remembered)
    disconnect(m_remembered, nullptr, this, nullptr);
  m_remembered = remembered;
  const auto refresh = [this] {
    // With no rows the last index would be -1, which is no valid range.
    if (!m_devices.isEmpty())
      Q_EMIT dataChanged(index(0), index(int(m_devices.size()) - 1), {AddedAddressRole});
  };
  if (m_remembered)
    connect(m_remembered, &RememberedDevicesNotifier::changed, this, refresh);
  // Rows already shown must read the address again from the new source.
  refresh();
}

// Example: rows A B C D and the new list C A E. D and B are removed, C moves above A, and E is
// inserted at row 2.
void DeviceListModel::setDevices(const QList<Device> &devices) {
  const int countBefore = count();
  QSet<QString> wanted;
  for (const Device &device : devices)
    wanted.insert(device.token);

  // 1. Rows whose device left, from the bottom so that indexes stay valid;
  // neighbouring rows go in one removal.
  for (qsizetype last = m_devices.size() - 1; last >= 0;) {
    if (wanted.contains(m_devices[last].token)) {
      --last;
      continue;
    }
    qsizetype first = last;
    while (first > 0 && !wanted.contains(m_devices[first - 1].token))
      --first;
    beginRemoveRows({}, int(first), int(last));
    m_devices.remove(first, last - first + 1);
    endRemoveRows();
    last = first - 1;
  }

  // 2. The rows that stay, in the new list's order.
  QList<QString> staying;
  QSet<QString> present;
  for (const Device &device : std::as_const(m_devices))
    present.insert(device.token);
  for (const Device &device : devices) {
    if (present.contains(device.token))
      staying.append(device.token);
  }
  // The rows now hold exactly the staying tokens, and those above target are final, so the search
  // can begin behind target and must find its row.
  for (qsizetype target = 0; target < staying.size(); ++target) {
    if (m_devices[target].token == staying[target])
      continue;
    const qsizetype from = indexOfToken(m_devices, staying[target], target + 1);
    // Moves only go upwards (from > target), so target means the same row to beginMoveRows and to
    // QList::move. A downward move would need one more here.
    beginMoveRows({}, int(from), int(from), {}, int(target));
    m_devices.move(from, target);
    endMoveRows();
  }

  // 3. New devices at their places, and changes of the rows that stayed.
  for (qsizetype i = 0; i < devices.size(); ++i) {
    const Device &device = devices[i];
    // Rows above i already match the new list, so another token at i means a device that has no
    // row yet.
    if (i < m_devices.size() && m_devices[i].token == device.token) {
      const bool visible = !showsSame(m_devices[i], device);
      // Stored even when nothing visible changed, so that devices() returns the latest data.
      m_devices[i] = device;
      if (visible) {
        const QModelIndex changed = index(int(i));
        Q_EMIT dataChanged(changed, changed, {NameRole, DeviceTypeRole, AddressRole, Qt::DisplayRole});
      }
      continue;
    }
    beginInsertRows({}, int(i), int(i));
    m_devices.insert(i, device);
    endInsertRows();
  }

  // One device replaced by another leaves the count as it was and sends no signal.
  if (count() != countBefore)
    Q_EMIT countChanged();
}

void DeviceListModel::setInstance(DeviceListModel *instance) { s_instance = instance; }

DeviceListModel *DeviceListModel::create(QQmlEngine *, QJSEngine *jsEngine) {
  return qmlInstance(s_instance, jsEngine);
}
