/*
 * Turns each call from QML into a log line followed by one signal, and holds no state beyond the
 * shared instance pointer.
 */
#include "page/home_actions.h"

#include "page/qml_instance.h"
#include "utils/logger.h"

QPointer<HomeActions> HomeActions::s_instance;

void HomeActions::openHistory() {
  logger.info(QStringLiteral("Home: open history"));
  Q_EMIT historyRequested();
}

void HomeActions::openMore() {
  logger.info(QStringLiteral("Home: open more menu"));
  Q_EMIT moreRequested();
}

void HomeActions::openSendPage(const QString &token) {
  logger.info(QStringLiteral("Home: open send page for ") + token);
  Q_EMIT sendPageRequested(token);
}

void HomeActions::paste() {
  logger.info(QStringLiteral("Home: paste"));
  Q_EMIT pasteRequested();
}

void HomeActions::showFindTips() {
  logger.info(QStringLiteral("Home: show find tips"));
  Q_EMIT findTipsRequested();
}

void HomeActions::setInstance(HomeActions *instance) { s_instance = instance; }

// Gives QML null when setInstance() has not run yet or the instance is already destroyed, since
// the QPointer then reads as null.
HomeActions *HomeActions::create(QQmlEngine *, QJSEngine *jsEngine) { return qmlInstance(s_instance, jsEngine); }
