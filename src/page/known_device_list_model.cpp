/*
 * Serves a list of devices as model rows and brings it to a new list in place, matching rows by
 * token. setDevices() first drops the rows whose token is gone, then walks the new list from the
 * front, so that after step i the rows 0 to i equal the new ones. Every change to m_devices is
 * reported to the views, as a begin and end pair or as dataChanged.
 */
#include "page/known_device_list_model.h"

#include "page/shown_name.h"

#include <QSet>

namespace {

qsizetype indexOfToken(const QList<KnownDevice> &devices, const QString &token, qsizetype from) {
  for (qsizetype i = from; i < devices.size(); ++i) {
    if (devices[i].token == token)
      return i;
  }
  return -1;
}

} // namespace

KnownDeviceListModel::KnownDeviceListModel(QObject *parent) : QAbstractListModel(parent) {}

int KnownDeviceListModel::rowCount(const QModelIndex &parent) const {
  return parent.isValid() ? 0 : int(m_devices.size());
}

QVariant KnownDeviceListModel::data(const QModelIndex &index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return {};
  const KnownDevice &device = m_devices[index.row()];
  switch (role) {
  case TokenRole:
    return device.token;
  case Qt::DisplayRole:
  case NameRole:
    return shownName(device.name);
  case FingerprintRole:
    return fingerprintGroups(device.fingerprint, kShownGroups);
  default:
    return {};
  }
}

QHash<int, QByteArray> KnownDeviceListModel::roleNames() const {
  return {{TokenRole, "token"}, {NameRole, "name"}, {FingerprintRole, "fingerprint"}};
}

void KnownDeviceListModel::setDevices(const QList<KnownDevice> &devices) {
  const int countBefore = count();
  QSet<QString> wanted;
  for (const KnownDevice &device : devices)
    wanted.insert(device.token);

  // Runs from the back, so that a removal does not shift the rows still to be visited.
  for (qsizetype i = m_devices.size() - 1; i >= 0; --i) {
    if (wanted.contains(m_devices[i].token))
      continue;
    beginRemoveRows({}, int(i), int(i));
    m_devices.remove(i);
    endRemoveRows();
  }

  for (qsizetype i = 0; i < devices.size(); ++i) {
    const KnownDevice &device = devices[i];
    if (i < m_devices.size() && m_devices[i].token == device.token) {
      if (m_devices[i] != device) {
        m_devices[i] = device;
        Q_EMIT dataChanged(index(int(i)), index(int(i)), {NameRole, FingerprintRole, Qt::DisplayRole});
      }
      continue;
    }
    // The rows up to i are settled, so the search starts behind them. From A, B, C to C, A, B: at
    // i = 0, C is found at 2 and moved to 0, and A and B then match in place.
    if (const qsizetype from = indexOfToken(m_devices, device.token, i + 1); from >= 0) {
      beginMoveRows({}, int(from), int(from), {}, int(i));
      m_devices.move(from, i);
      endMoveRows();
      if (m_devices[i] != device) {
        m_devices[i] = device;
        Q_EMIT dataChanged(index(int(i)), index(int(i)), {NameRole, FingerprintRole, Qt::DisplayRole});
      }
      continue;
    }
    beginInsertRows({}, int(i), int(i));
    m_devices.insert(i, device);
    endInsertRows();
  }

  // Compared with the count at the start, so moves alone, or one row replaced by another, do not
  // announce a new count.
  if (count() != countBefore)
    Q_EMIT countChanged();
}
