#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <type_traits>

class QJSEngine;
class QQmlEngine;

// The menu's outside addresses and the log folder: an address that is not
// set hides its entry.
class AppLinks final : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Links)
  QML_SINGLETON
  Q_PROPERTY(QString version READ version CONSTANT)
  Q_PROPERTY(bool hasDownloadPage READ hasDownloadPage CONSTANT)
  Q_PROPERTY(bool hasCommunity READ hasCommunity CONSTANT)
  Q_PROPERTY(bool hasSocial READ hasSocial CONSTANT)
  Q_PROPERTY(bool hasFeedback READ hasFeedback CONSTANT)
public:
  explicit AppLinks(QObject *parent) : QObject(parent) {}

  QString version() const { return m_version; }
  bool hasDownloadPage() const { return false; }
  bool hasCommunity() const { return false; }
  bool hasSocial() const { return false; }
  bool hasFeedback() const { return false; }

  Q_INVOKABLE void openDownloadPage();
  Q_INVOKABLE void openCommunity();
  Q_INVOKABLE void openSocial();
  Q_INVOKABLE void openFeedback();
  // The toast "Share Log", then the log folder opened with the default app.
  Q_INVOKABLE void shareLog();

  static void setInstance(AppLinks *instance);
  static AppLinks *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

private:
  QString m_version;

  static QPointer<AppLinks> s_instance;
};

// Qt 6.4 builds a QML singleton with its default constructor when it has
// one, ignoring create(): there must be none, or QML gets an empty copy.
static_assert(!std::is_default_constructible_v<AppLinks>);
