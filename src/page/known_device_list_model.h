#pragma once

#include "model/known_device.h"

#include <QAbstractListModel>
#include <QList>
#include <QtQml/qqmlregistration.h>

// The devices the user trusts, as the receive setting lists them, in the
// stored order. A new list is applied as row removals, moves, inserts and
// data changes by token, so that the rows that stay keep their delegates
// (and the keyboard focus on them).
// Not final: the QML type registration derives from it.
class KnownDeviceListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Given by ReceiveSetting.knownDevices")
  Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
  enum Role { TokenRole = Qt::UserRole + 1, NameRole, FingerprintRole };

  // How much of a fingerprint a row shows ("3F2A 91C0 77DE 0A1B"): enough
  // to tell devices apart by eye and to compare with the other screen.
  static constexpr int kShownGroups = 4;

  explicit KnownDeviceListModel(QObject *parent = nullptr);

  int rowCount(const QModelIndex &parent = QModelIndex()) const override;
  QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return int(m_devices.size()); }
  // Brings the rows to `devices` (unique tokens) step by step.
  void setDevices(const QList<KnownDevice> &devices);

Q_SIGNALS:
  void countChanged();

private:
  QList<KnownDevice> m_devices;
};
