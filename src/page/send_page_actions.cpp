/*
 * Keeps one target device while the send page is open and turns typed text or picked files into
 * send sessions to it. openFor copies the device out of the registry and passes it to the paste
 * state; close undoes both. The two sending paths meet in send, which runs the session through the
 * replaceable starter and reports its end with sendFinished. Picked files first pass through a
 * worker thread, so the coroutines hold a QPointer to notice when this object has gone meanwhile.
 */
#include "page/send_page_actions.h"

#include "page/paste_state.h"
#include "page/qml_instance.h"
#include "provider/send_notifier.h"
#include "provider/ssdp_notifier.h"
#include "utils/logger.h"
#include "view/dialog/toast_host.h"

#include <QCoroFuture>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

QPointer<SendPageActions> SendPageActions::s_instance;

SendPageActions::SendPageActions(SendNotifier &send, SSDPNotifier &registry, PasteState &paste, QObject *parent)
    : QObject(parent), m_registry(registry), m_paste(paste) {
  // Holds the notifier by reference, so it must live as long as this starter is in use.
  m_starter = [&send](QList<CrossFile> items, Device target, std::function<void()> onSendFinished) {
    return send.startSession(std::move(items), std::move(target), std::move(onSendFinished));
  };
}

QString SendPageActions::deviceType() const { return m_device ? deviceTypeName(m_device->deviceType) : QString(); }

bool SendPageActions::openFor(const QString &token) {
  for (const Device &device : m_registry.state()) {
    if (device.token != token)
      continue;
    logger.info(QStringLiteral("Send page opened for ") + device.name);
    // Set before changed() goes out, because its handlers read the properties straight from
    // m_device.
    m_device = device;
    m_paste.setTargetDevice(device);
    Q_EMIT changed();
    return true;
  }
  logger.warning(QStringLiteral("Send page asked for a device that is gone: ") + token);
  return false;
}

void SendPageActions::close() {
  // Closing twice is harmless: the paste target is cleared and changed() sent only when a device
  // was held.
  if (!m_device)
    return;
  logger.info(QStringLiteral("Send page closed"));
  m_device.reset();
  m_paste.clearTarget();
  Q_EMIT changed();
}

int SendPageActions::sendText(const QString &text) {
  if (!m_device || text.isEmpty())
    return 0;
  // Raised before use, so the first number is 1 and 0 stays free for "nothing sent".
  const int request = ++m_lastRequest;
  send({CrossFileConverters::convertText(text)}, *m_device, request);
  return request;
}

void SendPageActions::pickFiles() {
  if (!m_pickHook) {
    Q_EMIT fileDialogRequested();
    return;
  }
  QList<QUrl> urls;
  for (const QString &path : m_pickHook())
    urls.append(QUrl::fromLocalFile(path));
  sendPicked(urls);
}

void SendPageActions::sendPicked(const QList<QUrl> &urls) {
  QStringList paths;
  for (const QUrl &url : urls) {
    if (url.isLocalFile())
      paths.append(url.toLocalFile());
  }
  // Reached when nothing was picked and also when none of the URLs was local.
  if (paths.isEmpty()) {
    logger.info(QStringLiteral("not select file"));
    return;
  }
  // The page may have closed before the dialog gave its answer.
  if (!m_device)
    return;
  sendPaths(std::move(paths), *m_device);
}

QList<CrossFile> SendPageActions::convertPicked(const QStringList &paths) {
  QList<CrossFile> items;
  for (const QString &path : paths) {
    // A folder or a missing path fails isFile; a link to a file passes, since QFileInfo follows
    // it.
    const QFileInfo info(path);
    if (info.isFile())
      items.append(CrossFileConverters::convertPlatformFile(info.fileName(), info.size(), info.absoluteFilePath()));
  }
  return items;
}

// The arguments are copies: the coroutine outlives the call, and the files must go to this device
// even if the page closes or changes its target meanwhile.
QCoro::Task<> SendPageActions::sendPaths(QStringList paths, Device target) {
  QPointer<SendPageActions> self(this);
  // The sizes come from the file system, which may be slow: not on the event loop.
  QFuture<QList<CrossFile>> conversion = QtConcurrent::run(&SendPageActions::convertPicked, paths);
  QList<CrossFile> items = co_await conversion;
  // self is tested before any member is touched, since the object may have been destroyed during
  // the wait.
  if (!self || items.isEmpty())
    co_return;
  logger.info(QStringLiteral("Sending %1 picked file(s) to %2").arg(items.size()).arg(target.name));
  // Files and texts share one counter: a text sent as 1 and files sent next as 2 can be told apart
  // in sendFinished.
  QCoro::Task<> sending = send(std::move(items), std::move(target), ++m_lastRequest);
  co_await sending;
}

QCoro::Task<> SendPageActions::send(QList<CrossFile> items, Device target, int request) {
  QPointer<SendPageActions> self(this);
  // Must be read before the items are moved into the starter.
  const bool clearField = !items.isEmpty() && items.first().fileType == FileType::textPreview;
  auto onSendFinished = [self, request, clearField] {
    if (self)
      Q_EMIT self->sendFinished(request, clearField);
  };
  // Covers both a throw from the starter itself and one that surfaces at the co_await.
  try {
    QCoro::Task<> session = m_starter(std::move(items), std::move(target), onSendFinished);
    co_await session;
  } catch (const std::exception &e) {
    const QString message = QString::fromLocal8Bit(e.what());
    logger.error(QStringLiteral("Send session failed to start: ") + message);
    if (self && self->m_toasts)
      self->m_toasts->show(message, QStringLiteral("error"));
  }
}

void SendPageActions::setInstance(SendPageActions *instance) { s_instance = instance; }

SendPageActions *SendPageActions::create(QQmlEngine *, QJSEngine *jsEngine) {
  return qmlInstance(s_instance, jsEngine);
}
