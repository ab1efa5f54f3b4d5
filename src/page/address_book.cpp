/*
 * Turns a typed address into a remembered device and tells QML the outcome. add() starts the
 * coroutine addTask(), which raises the busy flag, awaits the answer, then emits added() or shows
 * a warning toast. While the flag is up, further calls to add() are dropped, not queued.
 */
#include "page/address_book.h"

#include "page/qml_instance.h"
#include "provider/remembered_devices_notifier.h"
#include "utils/logger.h"
#include "view/dialog/toast_host.h"

QPointer<AddressBook> AddressBook::s_instance;

AddressBook::AddressBook(RememberedDevicesNotifier &remembered, ToastHost *toasts, QObject *parent)
    : QObject(parent), m_remembered(remembered), m_toasts(toasts) {}

void AddressBook::add(const QString &text) {
  if (m_busy || text.trimmed().isEmpty())
    return;
  addTask(text);
}

// Takes the text by value: a reference could dangle once the coroutine is suspended.
QCoro::Task<> AddressBook::addTask(QString text) {
  QPointer<AddressBook> self(this);
  m_busy = true;
  Q_EMIT busyChanged();
  const RememberedDevicesNotifier::AddResult result = co_await m_remembered.add(text);
  // The object may be destroyed during the wait, so no member may be touched before this check.
  if (!self)
    co_return;
  m_busy = false;
  Q_EMIT busyChanged();
  if (result.device) {
    Q_EMIT added(result.device->token);
    co_return;
  }
  // What was typed is shown back as typed, cut short: it may be anything.
  const QString shown = text.trimmed().left(64);
  const QString message =
      result.invalid.isEmpty() ? qtTrId("address_not_found_arg").arg(shown) : qtTrId("address_invalid_arg").arg(shown);
  if (m_toasts)
    m_toasts->show(message, QStringLiteral("warning"));
}

void AddressBook::forget(const QString &address) {
  logger.info(QStringLiteral("Home: forget the device at ") + address);
  m_remembered.forget(address);
}

void AddressBook::setInstance(AddressBook *instance) { s_instance = instance; }

AddressBook *AddressBook::create(QQmlEngine *, QJSEngine *jsEngine) { return qmlInstance(s_instance, jsEngine); }
