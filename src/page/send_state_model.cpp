/*
 * Mirrors the send session as status, target, progress and speed, and starts sessions from files
 * dropped on a device. The notifiers' signals lead into setState and setProgress, which pass real
 * changes on to QML. A drop goes from sendFiles to the sendDropped coroutine, which collects the
 * files off the event loop, shows the notices and then awaits the starter. cancel and resetState
 * change nothing here themselves: the new state comes back through the notifier's signal.
 */
#include "page/send_state_model.h"

#include "model/send_items.h"
#include "page/qml_instance.h"
#include "page/send_notices.h"
#include "provider/progress_notifier.h"
#include "provider/send_notifier.h"
#include "provider/ssdp_notifier.h"
#include "utils/logger.h"
#include "utils/off_loop.h"
#include "view/dialog/toast_host.h"

#include <QCoroFuture>

QPointer<SendStateModel> SendStateModel::s_instance;

// m_speed keeps a callback that reads m_files and m_progressNotifier. Both are declared before it,
// so they are built earlier and destroyed later.
SendStateModel::SendStateModel(SendNotifier &send, SSDPNotifier &registry, ProgressNotifier &progress, QObject *parent)
    : QObject(parent), m_send(send), m_registry(registry), m_progressNotifier(progress),
      m_speed([this] { return m_progressNotifier.bytesOf(m_files); }) {
  connect(&m_speed, &TransferRateText::changed, this, &SendStateModel::speedTextChanged);
  m_starter = [this](QList<CrossFile> items, Device target) -> QCoro::Task<> {
    return m_send.startSession(std::move(items), std::move(target));
  };
  // Takes in the present state first, as the connection below reports only later changes.
  setState(send.state());
  connect(&send, &SendNotifier::changed, this, [this] { setState(m_send.state()); });
  // m_toasts is read when the signal arrives, so setToasts may be called after construction.
  connect(&send, &SendNotifier::foldersFlattened, this, [this] { showFoldersFlattened(m_toasts); });
  connect(&progress, &ProgressNotifier::changed, this,
          [this](const IdMap<double> &, double total) { setProgress(total); });
}

void SendStateModel::setState(const std::optional<SendState> &state) {
  const QString status = state ? sessionStatusName(state->status) : QString();
  const QString target = state ? state->target.token : QString();
  // Replaced before the early return: the files can differ while status and target stay the same,
  // and the speed must count the current ones.
  m_files = state ? state->files : IdMap<SendingFile>();
  if (status == m_status && target == m_targetToken)
    return;
  // A new target is a new transfer: measured from nothing.
  if (target != m_targetToken)
    m_speed.setRunning(false);
  m_speed.setRunning(state && state->status == SessionStatus::sending);
  // The members change before either signal, so handlers reading the properties see the new state
  // and get the old status only as an argument.
  const QString previous = m_status;
  m_status = status;
  m_targetToken = target;
  Q_EMIT changed();
  Q_EMIT statusChanged(previous, m_status, m_targetToken);
}

void SendStateModel::setProgress(double total) {
  // qFuzzyCompare is relative and useless near zero, hence the added 1: 0 and 1e-13 count as equal
  // here, but would differ if compared directly.
  if (qFuzzyCompare(1.0 + total, 1.0 + m_progress))
    return;
  m_progress = total;
  Q_EMIT changed();
}

void SendStateModel::sendFiles(const QString &token, const QList<QUrl> &urls) {
  const QList<Device> &devices = m_registry.state();
  const auto device =
      std::find_if(devices.begin(), devices.end(), [&token](const Device &each) { return each.token == token; });
  if (device == devices.end()) {
    logger.warning(QStringLiteral("Dropped files on a device that is gone: ") + token);
    return;
  }
  QStringList paths;
  for (const QUrl &url : urls) {
    if (url.isLocalFile())
      paths.append(url.toLocalFile());
  }
  if (paths.isEmpty())
    return;
  // The task runs on by itself; it catches whatever it meets.
  sendDropped(std::move(paths), *device);
}

// The device is a copy, because the registry's list may change while the files are collected.
QCoro::Task<> SendStateModel::sendDropped(QStringList paths, Device target) {
  QPointer<SendStateModel> self(this);
  // Asking the file system about each file may block (network shares,
  // sleeping disks): not on the event loop.
  // Named, not a temporary of the co_await expression: GCC 12 destroys such
  // temporaries (the lambda and its copy of the paths) twice.
  QFuture<SendItems> conversion = runOffLoop([paths] { return collectSendItems(paths); });
  SendItems dropped = co_await conversion;
  // The model may be gone after the wait; m_toasts and the signal below need it.
  if (!self)
    co_return;
  // Logged before the notices, so these paths are on record even when the drop is then refused.
  for (const QString &path : std::as_const(dropped.leftOut))
    logger.warning(QStringLiteral("Dropped item is not a file, left out: ") + path);
  if (!showCollectionNotices(dropped, m_toasts))
    co_return;
  QList<CrossFile> items = std::move(dropped.items);
  // A drop with nothing sendable ends here, without sessionRequested.
  if (items.isEmpty())
    co_return;
  logger.info(QStringLiteral("Sending %1 dropped item(s) to %2").arg(items.size()).arg(target.name));
  // Comes before the starter runs and before the moves empty items and target, so a failure to
  // start can still follow this signal.
  Q_EMIT sessionRequested(target.token, int(items.size()));
  try {
    co_await m_starter(std::move(items), std::move(target));
  } catch (const std::exception &e) {
    const QString message = QString::fromLocal8Bit(e.what());
    logger.error(QStringLiteral("Send session failed to start: ") + message);
    // The log line is written even when the model or its toast host did not outlast the session.
    if (self && self->m_toasts)
      self->m_toasts->show(message, QStringLiteral("error"));
  }
}

void SendStateModel::cancel() {
  // Marks the session cancelled at once; the task tells the receiver later.
  m_send.cancelSend();
}

void SendStateModel::resetState() { m_send.resetState(); }

void SendStateModel::setInstance(SendStateModel *instance) { s_instance = instance; }

SendStateModel *SendStateModel::create(QQmlEngine *, QJSEngine *jsEngine) { return qmlInstance(s_instance, jsEngine); }
