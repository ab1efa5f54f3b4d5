#pragma once

#include "model/cross_file.h"
#include "model/device.h"
#include "model/send_state.h"
#include "page/transfer_rate_text.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>
#include <type_traits>

class ProgressNotifier;
class QJSEngine;
class QQmlEngine;
class SSDPNotifier;
class SendNotifier;
class ToastHost;

// The send session as the device tiles see it, and the tiles' ways to start,
// cancel and clear it.
class SendStateModel final : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Sending)
  QML_SINGLETON
  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(QString targetToken READ targetToken NOTIFY changed)
  Q_PROPERTY(double progress READ progress NOTIFY changed)
  // Speed and time left while the files go out ("12.3 MB/s · 8 s left");
  // "" before the upload has run a second.
  Q_PROPERTY(QString speedText READ speedText NOTIFY speedTextChanged)
public:
  // Starts a session with the converted items; the send session's
  // startSession unless a test puts something else in its place.
  using Starter = std::function<QCoro::Task<>(QList<CrossFile> items, Device target)>;

  SendStateModel(SendNotifier &send, SSDPNotifier &registry, ProgressNotifier &progress, QObject *parent = nullptr);

  QString status() const { return m_status; }
  QString targetToken() const { return m_targetToken; }
  double progress() const { return m_progress; }
  QString speedText() const { return m_speed.text(); }
  TransferRateText &speed() { return m_speed; }

  // Files and folders dropped on the tile of `token`: converted in the given
  // order off the event loop (a folder as every regular file in it, see
  // collectSendItems), then sent to that device at once. Non-local URLs and
  // anything that is neither a regular file nor a folder are left out; an
  // unknown token sends nothing. Links and special files inside folders, and
  // a drop of too many files, are told in a toast.
  Q_INVOKABLE void sendFiles(const QString &token, const QList<QUrl> &urls);
  Q_INVOKABLE void cancel();
  Q_INVOKABLE void resetState();

  // Follows a new send state (none: no session).
  void setState(const std::optional<SendState> &state);
  void setProgress(double total);
  void setStarter(Starter starter) { m_starter = std::move(starter); }
  // Where failures to start a session are shown; none: only logged.
  void setToasts(ToastHost *toasts) { m_toasts = toasts; }

  static void setInstance(SendStateModel *instance);
  static SendStateModel *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

Q_SIGNALS:
  void changed();
  // Every change of the status or of the target; "" stands for no session.
  void statusChanged(const QString &previousStatus, const QString &status, const QString &targetToken);
  // The dropped files are converted and handed to the send session.
  void sessionRequested(const QString &targetToken, int itemCount);
  void speedTextChanged();

private:
  QCoro::Task<> sendDropped(QStringList paths, Device target);

  SendNotifier &m_send;
  SSDPNotifier &m_registry;
  ProgressNotifier &m_progressNotifier;
  Starter m_starter;
  QPointer<ToastHost> m_toasts;
  QString m_status;
  QString m_targetToken;
  double m_progress = 0;
  // The items of the session as last seen, for its byte counts.
  IdMap<SendingFile> m_files;
  TransferRateText m_speed;
  static QPointer<SendStateModel> s_instance;
};

// Qt 6.4 builds a QML singleton with its default constructor when it has
// one, ignoring create(): there must be none, or QML gets an empty copy.
static_assert(!std::is_default_constructible_v<SendStateModel>);
