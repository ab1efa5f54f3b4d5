/*
 * Turns a paste command into a send. pasteToDevice applies the time limits and reads the
 * clipboard; setFiles, setImageBytes or setText then replaces the pending list and calls
 * _setDeviceStatus, which picks the receiver, asks for one or drops the items. sendToFile hands
 * the list to the session hook and has clear empty it after a delay. Reading and file conversion
 * are asynchronous, so the coroutines check a QPointer after each wait before they use the
 * notifier.
 */
#include "provider/paste_file_notifier.h"

#include "platform/clipboard_source.h"
#include "utils/logger.h"
#include "utils/off_loop.h"

#include <QCoroFuture>
#include <QDateTime>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace {

// The paths as items, those that still exist, in order; a folder as every
// regular file in it. Asks the file system about each: runs on a pool
// thread, never on the event loop.
QFuture<SendItems> convertOffLoop(QStringList paths) {
  // A null QString compares equal to an empty one, so this drops every empty path.
  paths.removeAll(QString());
  return runOffLoop([paths = std::move(paths)] { return collectSendItems(paths); });
}

} // namespace

PasteFileNotifier::PasteFileNotifier(ClipboardSource &clipboard, PasteFileHooks hooks, QObject *parent)
    : QObject(parent), m_clipboard(clipboard), m_hooks(std::move(hooks)) {}

PasteFileNotifier::~PasteFileNotifier() = default;

qint64 PasteFileNotifier::now() const { return m_hooks.now ? m_hooks.now() : QDateTime::currentMSecsSinceEpoch(); }

void PasteFileNotifier::clipboardChanged() { m_clipboardTime = now(); }

QCoro::Task<> PasteFileNotifier::pasteToDevice(bool isHome) {
  // Read once, so that the guard, the freshness test and both stored times refer to the same
  // instant.
  const qint64 at = now();
  // The time runs from the last paste that passed, since an ignored one is not stored. With a
  // guard of 300 ms and a paste at 0, one at 200 is ignored and one at 350 is served.
  if (m_lastPaste && at - *m_lastPaste < m_hooks.pasteGuard.count())
    co_return;
  m_lastPaste = at;
  if (!isHome && !m_target)
    co_return;
  if (m_clipboardTime) {
    if (at - *m_clipboardTime >= kClipboardFreshness.count()) {
      logger.info(QStringLiteral("Paste: the clipboard is older than a minute, nothing sent"));
      co_return;
    }
  } else {
    // The first paste after start is served; later ones need a fresh copy.
    m_clipboardTime = at;
  }

  QPointer<PasteFileNotifier> self(this);
  // Each task is named, not a temporary of its co_await expression: GCC 12
  // destroys such temporaries twice.
  QCoro::Task<QStringList> reading = m_clipboard.filePaths();
  QStringList paths = co_await reading;
  if (!self)
    co_return;
  if (!paths.isEmpty()) {
    QCoro::Task<> delivery = setFiles(std::move(paths));
    co_await delivery;
    co_return;
  }
  // Neither waits for the other: whichever arrives first is delivered first.
  if (isHome)
    requestText();
  requestPicture();
}

// Not awaited by pasteToDevice, so it needs its own self check; an empty text counts as none and
// leaves the pending items alone.
QCoro::Task<> PasteFileNotifier::requestText() {
  QPointer<PasteFileNotifier> self(this);
  QCoro::Task<QString> reading = m_clipboard.text();
  const QString text = co_await reading;
  if (self && !text.isEmpty())
    setText(text);
}

QCoro::Task<> PasteFileNotifier::requestPicture() {
  QPointer<PasteFileNotifier> self(this);
  QCoro::Task<QByteArray> reading = m_clipboard.picture();
  const QByteArray bytes = co_await reading;
  if (self && !bytes.isEmpty())
    setImageBytes(bytes);
}

QCoro::Task<> PasteFileNotifier::setFiles(QStringList paths) {
  QPointer<PasteFileNotifier> self(this);
  QFuture<SendItems> conversion = convertOffLoop(std::move(paths));
  SendItems found = co_await conversion;
  if (!self)
    co_return;
  // Checked before the items are looked at, so an oversized paste leaves the earlier pending list
  // as it was.
  if (found.overLimit) {
    logger.info(QStringLiteral("Paste: more than %1 files, nothing sent").arg(kMaxSentFiles));
    Q_EMIT tooManyFiles();
    co_return;
  }
  if (found.skipped > 0)
    Q_EMIT skippedInFolders(found.skipped);
  QList<CrossFile> files = std::move(found.items);
  // Possible even after skippedInFolders was emitted, for example when a folder held nothing but
  // links.
  if (files.isEmpty()) {
    logger.info(QStringLiteral("Paste: no file on the clipboard exists any more"));
    co_return;
  }
  setFilesList(std::move(files));
  _setDeviceStatus();
}

void PasteFileNotifier::setImageBytes(const QByteArray &bytes) {
  setFilesList({CrossFileConverters::convertImageFile(bytes, now())});
  _setDeviceStatus();
}

void PasteFileNotifier::setText(const QString &text) {
  setFilesList({CrossFileConverters::convertText(text)});
  _setDeviceStatus();
}

// The one place that assigns m_files, which keeps the list and its generation in step. Assigning
// the list elsewhere would let an older delayed emptying wipe it.
void PasteFileNotifier::setFilesList(QList<CrossFile> files) {
  m_files = std::move(files);
  ++m_generation;
  Q_EMIT changed(m_files);
}

void PasteFileNotifier::_setDeviceStatus() {
  // A missing hook counts as no devices in sight.
  const QList<Device> devices = m_hooks.devices ? m_hooks.devices() : QList<Device>();
  if (m_target) {
    // Matched by token alone, so a peer whose other details have changed still counts as the same
    // device.
    const bool listed = std::any_of(devices.begin(), devices.end(),
                                    [this](const Device &device) { return device.token == m_target->token; });
    if (listed) {
      sendToFile(*m_target);
    } else {
      logger.info(QStringLiteral("Paste: the target device is offline: ") + m_target->name);
      Q_EMIT targetOffline();
    }
    return;
  }
  if (devices.size() >= 2)
    m_status.set(PasteFileStatus::show);
  else if (devices.size() == 1)
    sendToFile(devices.first());
  else
    clear();
}

void PasteFileNotifier::sendToFile(const Device &device) {
  // Set before the test for an empty list, so the question to the user closes even when there is
  // nothing to send.
  m_status.set(PasteFileStatus::none);
  if (m_files.isEmpty())
    return;
  logger.info(QStringLiteral("Paste: sending %1 item(s) to %2").arg(m_files.size()).arg(device.name));
  // The hook takes the list by value, so the emptying scheduled below does not touch what the
  // session received.
  if (m_hooks.startSession)
    m_hooks.startSession(m_files, device);
  clear();
}

void PasteFileNotifier::clear() {
  if (m_files.isEmpty())
    return;
  m_status.set(PasteFileStatus::none);
  // If the list has generation 4 and a new paste makes it 5 before the timer fires, 4 no longer
  // matches and the new list stays. Two calls for the same list are harmless too: the first
  // emptying raises the generation, so the second does nothing.
  const quint64 generation = m_generation;
  QTimer::singleShot(m_hooks.clearDelay, this, [this, generation] {
    if (generation == m_generation && !m_files.isEmpty())
      setFilesList({});
  });
}
