#pragma once

#include "model/receive_state.h"
#include "page/transfer_rate_text.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <type_traits>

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
  // Speed and time left while the files come in; "" before a second has passed.
  Q_PROPERTY(QString speedText READ speedText NOTIFY speedTextChanged)
public:
  explicit ReceiveStateModel(QObject *parent);
  ReceiveStateModel(ServerNotifier &server, ProgressNotifier &progress, QObject *parent = nullptr);

  QString status() const { return m_status; }
  double progress() const { return m_progress; }
  QString speedText() const { return m_speed.text(); }
  TransferRateText &speed() { return m_speed; }

  // Follows a new receive session (none: no session).
  void setSession(const std::optional<ReceiveState> &session);
  void setProgress(double total);

  static void setInstance(ReceiveStateModel *instance);
  static ReceiveStateModel *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

Q_SIGNALS:
  void changed();
  void statusChanged(const QString &previousStatus, const QString &status);
  void speedTextChanged();

private:
  QString m_status;
  double m_progress = 0;
  // None without a session to follow: only finished items count.
  ProgressNotifier *m_progressNotifier = nullptr;
  // The items of the session as last seen, for its byte counts.
  IdMap<ReceivingFile> m_files;
  TransferRateText m_speed;
  static QPointer<ReceiveStateModel> s_instance;
};

// Qt 6.4 builds a QML singleton with its default constructor when it has
// one, ignoring create(): there must be none, or QML gets an empty copy.
static_assert(!std::is_default_constructible_v<ReceiveStateModel>);
