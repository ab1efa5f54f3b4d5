#pragma once

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <type_traits>

class QJSEngine;
class QQmlEngine;

// What the confirmation dialog shows. An empty `ok` or `cancel` reads
// "Confirm" or "Cancel"; an empty `checkboxContent` shows no checkbox.
struct AlertOptions {
  QString title;
  QString ok;
  QString cancel;
  QString checkboxContent;
  bool confirmIsDanger = false;
};

// How the user left the dialog: `confirmed` true for the confirm button,
// false for Cancel, none for a click outside; `checked` is the checkbox's
// state, true when there was none.
struct AlertAnswer {
  std::optional<bool> confirmed;
  bool checked = true;
};

// Where C++ and QML ask the user through the dialogs; the dialog layer
// listens to the request signals and answers by id.
class DialogRequests final : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Dialogs)
  QML_SINGLETON
public:
  explicit DialogRequests(QObject *parent);

  // Completes when the dialog is answered; a dialog never answered (the
  // window went away) leaves the task pending.
  QCoro::Task<AlertAnswer> showAlertDialog(AlertOptions options);

  // `result` is "confirm", "cancel" or "outside" (anything else counts as
  // outside: the question ends either way); an id that is not
  // waiting does nothing.
  Q_INVOKABLE void answer(int id, const QString &result, bool checked);
  Q_INVOKABLE void showHowSend();
  // "Who can send to me".
  Q_INVOKABLE void showReceiveSetting();
  // A message with one button that only closes it; nothing waits for it.
  void showNotice(const QString &title, const QString &message);

  // The ids still waiting for an answer.
  QList<int> pending() const { return m_pending.keys(); }

  static void setInstance(DialogRequests *instance);
  static DialogRequests *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

Q_SIGNALS:
  void alertRequested(int id, const QString &title, const QString &ok, const QString &cancel,
                      const QString &checkboxContent, bool confirmIsDanger);
  void howSendRequested();
  void receiveSettingRequested();
  void noticeRequested(const QString &title, const QString &message);
  // One dialog was answered (internal: the waiting task listens to it).
  void answered(int id);

private:
  int m_nextId = 1;
  QHash<int, std::optional<AlertAnswer>> m_pending;
  static QPointer<DialogRequests> s_instance;
};

// Qt 6.4 builds a QML singleton with its default constructor when it has
// one, ignoring create(): there must be none, or QML gets an empty copy.
static_assert(!std::is_default_constructible_v<DialogRequests>);
