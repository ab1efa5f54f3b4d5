/*
 * Passes requests for dialogs on as signals and, for alerts, brings the answer back to the waiting
 * coroutine. showAlertDialog() files an empty entry under a new id, and answer() fills it and
 * wakes the task. The entry stays until that task takes it out.
 */
#include "view/dialog/dialog_requests.h"

#include "page/qml_instance.h"
#include "utils/logger.h"

#include <QCoroSignal>

QPointer<DialogRequests> DialogRequests::s_instance;

DialogRequests::DialogRequests(QObject *parent) : QObject(parent) {}

QCoro::Task<AlertAnswer> DialogRequests::showAlertDialog(AlertOptions options) {
  // The object can be destroyed while the task is suspended, so members are read only after
  // checking this.
  QPointer<DialogRequests> self(this);
  const int id = m_nextId++;
  // Must come before the signal: answer() ignores an id it cannot find.
  m_pending.insert(id, std::nullopt);
  const QString ok = options.ok.isEmpty() ? qtTrId("confirm") : options.ok;
  const QString cancel = options.cancel.isEmpty() ? qtTrId("cancel") : options.cancel;
  Q_EMIT alertRequested(id, options.title, ok, cancel, options.checkboxContent, options.confirmIsDanger);
  // The dialog may have been answered from within the signal already.
  while (self && !m_pending.value(id).has_value()) {
    // The signal fires for any dialog's answer, hence the loop that looks at its own id again.
    co_await qCoro(this, &DialogRequests::answered);
  }
  if (!self)
    co_return AlertAnswer{};
  const AlertAnswer result = *m_pending.take(id);
  co_return result;
}

void DialogRequests::answer(int id, const QString &result, bool checked) {
  const auto found = m_pending.find(id);
  // The first answer stands; a repeated one is ignored.
  if (found == m_pending.end() || found->has_value())
    return;
  AlertAnswer answer;
  if (result == QLatin1String("confirm"))
    answer.confirmed = true;
  else if (result == QLatin1String("cancel"))
    answer.confirmed = false;
  answer.checked = checked;
  *found = answer;
  Q_EMIT answered(id);
}

void DialogRequests::showHowSend() {
  logger.info(QStringLiteral("Dialogs: how to send"));
  Q_EMIT howSendRequested();
}

void DialogRequests::showReceiveSetting() {
  logger.info(QStringLiteral("Dialogs: who can send"));
  Q_EMIT receiveSettingRequested();
}

void DialogRequests::showNotice(const QString &title, const QString &message) {
  logger.info(QStringLiteral("Dialogs: notice ") + title);
  Q_EMIT noticeRequested(title, message);
}

void DialogRequests::setInstance(DialogRequests *instance) { s_instance = instance; }

DialogRequests *DialogRequests::create(QQmlEngine *, QJSEngine *jsEngine) { return qmlInstance(s_instance, jsEngine); }
