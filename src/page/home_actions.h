#pragma once

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

// What the home screen asks for beyond its own drawing: the screens these
// open are announced by signals, so that overlays can pick them up.
class HomeActions final : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Home)
  QML_SINGLETON
public:
  // No default constructor: Qt 6.4's QML engine builds a default-constructible
  // singleton itself instead of asking create() for the app's instance.
  explicit HomeActions(QObject *parent) : QObject(parent) {}

  Q_INVOKABLE void openHistory();
  Q_INVOKABLE void openMore();
  Q_INVOKABLE void openSendPage(const QString &token);
  Q_INVOKABLE void paste();
  Q_INVOKABLE void showFindTips();

  static void setInstance(HomeActions *instance);
  static HomeActions *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

Q_SIGNALS:
  void historyRequested();
  void moreRequested();
  void sendPageRequested(const QString &token);
  void pasteRequested();
  void findTipsRequested();

private:
  static QPointer<HomeActions> s_instance;
};
