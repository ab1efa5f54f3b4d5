#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <type_traits>

class QJSEngine;
class QQmlEngine;

// The update notice's face for QML: whether it shows, what it announces,
// and the menu's "Check updates".
class UpdateState final : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Updates)
  QML_SINGLETON
  Q_PROPERTY(bool noticeVisible READ noticeVisible NOTIFY changed)
  Q_PROPERTY(QString version READ version NOTIFY changed)
  Q_PROPERTY(QString changelog READ changelog NOTIFY changed)
public:
  explicit UpdateState(QObject *parent) : QObject(parent) {}

  bool noticeVisible() const { return m_noticeVisible; }
  QString version() const { return m_version; }
  QString changelog() const { return m_changelog; }

  // "Check updates": a check that says so when there is nothing newer.
  Q_INVOKABLE void checkFromMenu();
  // "Update": opens the announced download, else the download page; hides the notice.
  Q_INVOKABLE void update();
  // "Not Now".
  Q_INVOKABLE void dismiss();

  static void setInstance(UpdateState *instance);
  static UpdateState *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

Q_SIGNALS:
  void changed();

private:
  bool m_noticeVisible = false;
  QString m_version;
  QString m_changelog;

  static QPointer<UpdateState> s_instance;
};

// Qt 6.4 builds a QML singleton with its default constructor when it has
// one, ignoring create(): there must be none, or QML gets an empty copy.
static_assert(!std::is_default_constructible_v<UpdateState>);
