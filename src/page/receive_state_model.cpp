/*
 * Reduces the server's receive session to a status name, a total progress and a speed text. Server
 * changes arrive in setSession() and progress changes in setProgress(), each of which stays quiet
 * when its shown value is the same. The speed text is computed from m_files and the progress
 * notifier, which the meter reads through a callback.
 */
#include "page/receive_state_model.h"

#include "page/qml_instance.h"
#include "provider/progress_notifier.h"
#include "provider/server_notifier.h"

QPointer<ReceiveStateModel> ReceiveStateModel::s_instance;

// The callback reads the members when it is called, so it also sees the notifier that the other
// constructor sets afterwards.
ReceiveStateModel::ReceiveStateModel(QObject *parent)
    : QObject(parent), m_speed([this] { return ProgressNotifier::bytesOf(m_files, m_progressNotifier); }) {
  connect(&m_speed, &TransferRateText::changed, this, &ReceiveStateModel::speedTextChanged);
}

ReceiveStateModel::ReceiveStateModel(ServerNotifier &server, ProgressNotifier &progress, QObject *parent)
    : ReceiveStateModel(parent) {
  m_progressNotifier = &progress;
  const auto follow = [this, &server] {
    const auto &state = server.state();
    setSession(state ? state->receiveState : std::nullopt);
  };
  // Run once by hand, to pick up a session that is already there.
  follow();
  connect(&server, &ServerNotifier::changed, this, follow);
  connect(&progress, &ProgressNotifier::changed, this,
          [this](const IdMap<double> &, double total) { setProgress(total); });
}

void ReceiveStateModel::setSession(const std::optional<ReceiveState> &session) {
  const QString status = session ? sessionStatusName(session->status) : QString();
  // Replaced before the status check, so the byte counts use the new items even when the status
  // stays the same.
  m_files = session ? session->files : IdMap<ReceivingFile>();
  if (status == m_status)
    return;
  m_speed.setRunning(session && session->status == SessionStatus::sending);
  // Kept because statusChanged reports both names, after m_status already holds the new one.
  const QString previous = m_status;
  m_status = status;
  Q_EMIT changed();
  Q_EMIT statusChanged(previous, m_status);
}

void ReceiveStateModel::setProgress(double total) {
  // qFuzzyCompare does not work against zero, so both sides are raised by 1: 0 and 0.25 are
  // compared as 1 and 1.25.
  if (qFuzzyCompare(1.0 + total, 1.0 + m_progress))
    return;
  m_progress = total;
  Q_EMIT changed();
}

void ReceiveStateModel::setInstance(ReceiveStateModel *instance) { s_instance = instance; }

ReceiveStateModel *ReceiveStateModel::create(QQmlEngine *, QJSEngine *jsEngine) {
  return qmlInstance(s_instance, jsEngine);
}
