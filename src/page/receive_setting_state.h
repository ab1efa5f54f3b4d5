#pragma once

#include "model/receive_policy.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <type_traits>

class AppContext;
class KnownDeviceListModel;
class QJSEngine;
class QQmlEngine;

// "Who can send to me" for QML: the receive setting, the known devices and
// this device's own name and fingerprint, which people compare with what
// the other device lists.
class ReceiveSettingState final : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(ReceiveSetting)
  QML_SINGLETON
  // "everyone", "ask", "known" or "none".
  Q_PROPERTY(QString policy READ policy NOTIFY changed)
  Q_PROPERTY(QString ownName READ ownName NOTIFY changed)
  // The start of the own certificate's fingerprint, grouped; empty until the key is loaded.
  Q_PROPERTY(QString ownFingerprint READ ownFingerprint NOTIFY changed)
  Q_PROPERTY(KnownDeviceListModel *knownDevices READ knownDevices CONSTANT)
public:
  explicit ReceiveSettingState(AppContext &context, QObject *parent = nullptr);
  ~ReceiveSettingState() override;

  QString policy() const;
  QString ownName() const;
  QString ownFingerprint() const;
  KnownDeviceListModel *knownDevices() const { return m_knownDevices.get(); }

  // Sets and stores the setting by its name; other names do nothing.
  Q_INVOKABLE void choose(const QString &policy);
  // Removes a known device; the list follows once it is written.
  Q_INVOKABLE void forget(const QString &token);
  // Reads the own key's fingerprint again (loaded after the window shows).
  Q_INVOKABLE void refresh();

  static void setInstance(ReceiveSettingState *instance);
  static ReceiveSettingState *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

Q_SIGNALS:
  void changed();

private:
  QCoro::Task<> forgetTask(QString token);

  AppContext &m_context;
  std::unique_ptr<KnownDeviceListModel> m_knownDevices;
  static QPointer<ReceiveSettingState> s_instance;
};

// Qt 6.4 builds a QML singleton with its default constructor when it has
// one, ignoring create(): there must be none, or QML gets an empty copy.
static_assert(!std::is_default_constructible_v<ReceiveSettingState>);
