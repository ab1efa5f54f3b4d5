#pragma once

#include "config/app_addresses.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <type_traits>

class Platform;
class QJSEngine;
class QQmlEngine;
class ToastHost;
class WebOpener;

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
  // Without a manifest address "Check updates" could do nothing: hide it.
  Q_PROPERTY(bool hasUpdateCheck READ hasUpdateCheck CONSTANT)
public:
  // version: the program's version as start-up read it.
  AppLinks(AppAddresses addresses, QString version, const WebOpener &opener, Platform &platform, ToastHost *toasts,
           QObject *parent = nullptr);

  QString version() const { return m_version; }
  bool hasDownloadPage() const { return !m_addresses.downloadPage.isEmpty(); }
  bool hasCommunity() const { return !m_addresses.community.isEmpty(); }
  bool hasSocial() const { return !m_addresses.social.isEmpty(); }
  bool hasFeedback() const { return !m_addresses.feedback.isEmpty(); }
  bool hasUpdateCheck() const { return !m_addresses.updateBase.isEmpty(); }

  Q_INVOKABLE void openDownloadPage();
  Q_INVOKABLE void openCommunity();
  Q_INVOKABLE void openSocial();
  Q_INVOKABLE void openFeedback();
  // The toast "Share Log", then the log folder opened with the default app.
  Q_INVOKABLE void shareLog();

  static void setInstance(AppLinks *instance);
  static AppLinks *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

private:
  void openIfSet(const QString &address);

  AppAddresses m_addresses;
  QString m_version;
  const WebOpener &m_opener;
  Platform &m_platform;
  QPointer<ToastHost> m_toasts;

  static QPointer<AppLinks> s_instance;
};

// Qt 6.4 builds a QML singleton with its default constructor when it has
// one, ignoring create(): there must be none, or QML gets an empty copy.
static_assert(!std::is_default_constructible_v<AppLinks>);
