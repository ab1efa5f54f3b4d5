/*
 * Passes paste requests from the screens to the paste notifier and finds the devices they name in
 * the registry. The pasted items are not held here: choosing() reads the notifier's status, whose
 * changes are sent on as changed. A single-shot timer clears a pending pick, started by
 * clearSoon() or by a mouse release in the watched window. While a target is set, such releases do
 * not start it, so setTarget() and clearTarget() also switch that on and off.
 */
#include "page/paste_state.h"

#include "page/qml_instance.h"
#include "platform/clipboard_source.h"
#include "provider/paste_file_notifier.h"
#include "provider/ssdp_notifier.h"
#include "utils/logger.h"

#include <QEvent>
#include <QWindow>

QPointer<PasteState> PasteState::s_instance;

namespace {

// Returns a copy, so the result does not depend on the registry's list after the lookup.
std::optional<Device> deviceOf(const SSDPNotifier &registry, const QString &token) {
  for (const Device &device : registry.state()) {
    if (device.token == token)
      return device;
  }
  return std::nullopt;
}

} // namespace

PasteState::PasteState(PasteFileNotifier &paste, ClipboardSource &clipboard, SSDPNotifier &registry, QObject *parent)
    : QObject(parent), m_paste(paste), m_clipboard(clipboard), m_registry(registry) {
  connect(&paste.status(), &PasteFileStatusNotifier::changed, this, &PasteState::changed);
  m_clearSoon.setSingleShot(true);
  m_clearSoon.setInterval(kClearAfterRelease);
  connect(&m_clearSoon, &QTimer::timeout, this, [this] { m_paste.clear(); });
}

bool PasteState::choosing() const { return m_paste.status().state() == PasteFileStatus::show; }

void PasteState::pasteHome() {
  logger.info(QStringLiteral("Paste on the home screen"));
  m_paste.pasteToDevice(true);
}

void PasteState::pasteOnPage() {
  if (m_clipboard.hasFilesOrPicture()) {
    logger.info(QStringLiteral("Paste on the send page: files or a picture"));
    m_paste.pasteToDevice();
    return;
  }
  // The clipboard's text lands in the field; nothing is sent. Runs on by
  // itself: the window system may take its time to answer.
  readTextForPage();
}

QCoro::Task<> PasteState::readTextForPage() {
  // This object may be destroyed while the clipboard is being read; the pointer is then null and
  // the coroutine ends without touching a member.
  QPointer<PasteState> self(this);
  QCoro::Task<QString> reading = m_clipboard.text();
  const QString text = co_await reading;
  if (!self || text.isEmpty())
    co_return;
  Q_EMIT textForPage(text);
}

void PasteState::sendTo(const QString &token) {
  // Looked up at the time of the click, since the device may have left the registry after its tile
  // was drawn. Nothing is sent then.
  const std::optional<Device> device = deviceOf(m_registry, token);
  if (!device) {
    logger.warning(QStringLiteral("Paste: the picked device is gone: ") + token);
    return;
  }
  m_paste.sendToFile(*device);
}

// Starting a running timer restarts it: with the default 300 ms, releases at 0 and 200 ms lead to
// one clear at 500 ms.
void PasteState::clearSoon() { m_clearSoon.start(); }

void PasteState::setTarget(const QString &token) {
  // A token that is not in the registry leaves the earlier target as it was.
  if (const std::optional<Device> device = deviceOf(m_registry, token))
    setTargetDevice(*device);
}

void PasteState::setTargetDevice(const Device &device) { m_paste.setTarget(device); }

void PasteState::clearTarget() { m_paste.setTarget(std::nullopt); }

void PasteState::watchReleases(QWindow *window) {
  // One window is watched at a time, so the filter leaves the old one first. A null window just
  // ends the watching.
  if (m_window)
    m_window->removeEventFilter(this);
  m_window = window;
  if (window)
    window->installEventFilter(this);
}

bool PasteState::eventFilter(QObject *watched, QEvent *event) {
  // Seen before the window hands the release on, so a tile's click still
  // runs first: the clear comes a moment later.
  if (watched == m_window && event->type() == QEvent::MouseButtonRelease && !m_paste.target())
    clearSoon();
  // The base class returns false, so the release still reaches the window.
  return QObject::eventFilter(watched, event);
}

void PasteState::setInstance(PasteState *instance) { s_instance = instance; }

PasteState *PasteState::create(QQmlEngine *, QJSEngine *jsEngine) { return qmlInstance(s_instance, jsEngine); }
