#pragma once

#include "model/receive_state.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <optional>

class ProgressNotifier;
class QJSEngine;
class QQmlEngine;
class ServerNotifier;

// The receive session as the history button shows it.
class ReceiveStateModel final : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Receiving)
  QML_SINGLETON
  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(double progress READ progress NOTIFY changed)
public:
  ReceiveStateModel(ServerNotifier &server, ProgressNotifier &progress, QObject *parent = nullptr);

  QString status() const { return m_status; }
  double progress() const { return m_progress; }

  // Follows a new receive session (none: no session).
  void setSession(const std::optional<ReceiveState> &session);
  void setProgress(double total);

  static void setInstance(ReceiveStateModel *instance);
  static ReceiveStateModel *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

Q_SIGNALS:
  void changed();
  void statusChanged(const QString &previousStatus, const QString &status);

private:
  // Private: a default-constructible singleton would be built by Qt 6.4's
  // QML engine itself instead of being asked of create().
  explicit ReceiveStateModel(QObject *parent = nullptr);
  QString m_status;
  double m_progress = 0;
  static QPointer<ReceiveStateModel> s_instance;
};
