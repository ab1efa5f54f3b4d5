#pragma once

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

// Where toasts are asked for, from QML and from C++ alike; the toast views
// listen to `requested`.
class ToastHost final : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Toasts)
  QML_SINGLETON
public:
  // No default constructor: Qt 6.4's QML engine builds a default-constructible
  // singleton itself instead of asking create() for the app's instance.
  explicit ToastHost(QObject *parent) : QObject(parent) {}

  // The kinds a toast comes in; anything else is shown as "normal".
  static const QStringList &types();

  // A leading "Exception: " (how a failure's text arrives) is dropped, once.
  Q_INVOKABLE void show(const QString &message, const QString &type = QStringLiteral("normal"));

  static QString cleanMessage(const QString &message);

  static void setInstance(ToastHost *instance);
  static ToastHost *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

Q_SIGNALS:
  void requested(const QString &message, const QString &type);

private:
  static QPointer<ToastHost> s_instance;
};
