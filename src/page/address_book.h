#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <type_traits>

class QJSEngine;
class QQmlEngine;
class RememberedDevicesNotifier;
class ToastHost;

// Adding a device by its address, for QML: the find tips' field asks here,
// and a remembered device's tile forgets here. Failures are toasts.
class AddressBook final : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(AddressBook)
  QML_SINGLETON
  // An address is being asked.
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
public:
  AddressBook(RememberedDevicesNotifier &remembered, ToastHost *toasts, QObject *parent = nullptr);

  bool busy() const { return m_busy; }

  // Asks `text` for its info; `added` once its device is listed.
  Q_INVOKABLE void add(const QString &text);
  // Forgets the remembered address `address`; its device leaves the row.
  Q_INVOKABLE void forget(const QString &address);

  static void setInstance(AddressBook *instance);
  static AddressBook *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

Q_SIGNALS:
  void busyChanged();
  void added(const QString &token);

private:
  QCoro::Task<> addTask(QString text);

  RememberedDevicesNotifier &m_remembered;
  QPointer<ToastHost> m_toasts;
  bool m_busy = false;
  static QPointer<AddressBook> s_instance;
};

// Qt 6.4 builds a QML singleton with its default constructor when it has
// one, ignoring create(): there must be none, or QML gets an empty copy.
static_assert(!std::is_default_constructible_v<AddressBook>);
