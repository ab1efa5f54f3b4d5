#pragma once

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <type_traits>

class QJSEngine;
class QQmlEngine;

// Where toasts are asked for, from QML and from C++ alike; the toast views
// listen to `requested`.
class ToastHost final : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Toasts)
  QML_SINGLETON
public:
  explicit ToastHost(QObject *parent) : QObject(parent) {}

  // The kinds a toast comes in; anything else is shown as "normal".
  static const QStringList &types();

  // "Exception: " (how a failure's text arrives) is dropped where it first stands, once.
  Q_INVOKABLE void show(const QString &message, const QString &type = QStringLiteral("normal"));

  static QString cleanMessage(const QString &message);

  static void setInstance(ToastHost *instance);
  static ToastHost *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

Q_SIGNALS:
  void requested(const QString &message, const QString &type);

private:
  static QPointer<ToastHost> s_instance;
};

// Qt 6.4 builds a QML singleton with its default constructor when it has
// one, ignoring create(): there must be none, or QML gets an empty copy.
static_assert(!std::is_default_constructible_v<ToastHost>);
