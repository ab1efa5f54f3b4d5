/*
 * Builds the paste flow, the clipboard watch and the send page on an AppContext, and turns the
 * paste notifier's signals into toasts. Pasted files reach startPastedSession through a hook. The
 * hooks hold the context by reference, so it must outlive them, while the toast host is held
 * weakly and may go first. The constructor also registers the instances for QML; the watch begins
 * only with start.
 */
#include "page/sending_ui.h"

#include "page/paste_state.h"
#include "page/send_notices.h"
#include "page/send_page_actions.h"
#include "provider/app_context.h"
#include "provider/paste_file_notifier.h"
#include "utils/logger.h"
#include "view/dialog/toast_host.h"
#include "view/watcher/clipboard_watcher.h"
#include "view/watcher/desktop_clipboard.h"

#include <QPointer>

namespace {

// A paste's session runs by itself; a failure to start it is shown.
QCoro::Task<> startPastedSession(SendNotifier &send, QList<CrossFile> items, Device target,
                                 QPointer<ToastHost> toasts) {
  try {
    QCoro::Task<> session = send.startSession(std::move(items), std::move(target));
    co_await session;
  } catch (const std::exception &e) {
    const QString message = QString::fromLocal8Bit(e.what());
    logger.error(QStringLiteral("Send session failed to start: ") + message);
    // Tested after the wait, during which the host may have been destroyed.
    if (toasts)
      toasts->show(message, QStringLiteral("error"));
  }
}

} // namespace

SendingUi::SendingUi(AppContext &context, ToastHost *toasts, QObject *parent) : QObject(parent) {
  QPointer<ToastHost> toastHost(toasts);
  PasteFileHooks hooks;
  hooks.devices = [&context] { return context.ssdp().state(); };
  // Nobody awaits the returned task, so startPastedSession has to report failures itself.
  hooks.startSession = [&context, toastHost](QList<CrossFile> items, Device target) {
    startPastedSession(context.send(), std::move(items), std::move(target), toastHost);
  };
  // Each object is built from ones made before it. The header declares the members in this same
  // order, so they are destroyed in reverse, users before what they use.
  m_clipboard = std::make_unique<DesktopClipboard>();
  m_pasteFiles = std::make_unique<PasteFileNotifier>(*m_clipboard, std::move(hooks));
  m_watcher = std::make_unique<ClipboardWatcher>(*m_pasteFiles);
  m_paste = std::make_unique<PasteState>(*m_pasteFiles, *m_clipboard, context.ssdp());
  m_sendPage = std::make_unique<SendPageActions>(context.send(), context.ssdp(), *m_paste);
  m_sendPage->setToasts(toasts);
  connect(m_pasteFiles.get(), &PasteFileNotifier::targetOffline, this, [toastHost] {
    if (toastHost)
      //% "The target device is offline"
      toastHost->show(qtTrId("target_device_offline"), QStringLiteral("warning"));
  });

  connect(m_pasteFiles.get(), &PasteFileNotifier::skippedInFolders, this,
          [toastHost](int count) { showSkippedInFolders(count, toastHost); });
  connect(m_pasteFiles.get(), &PasteFileNotifier::tooManyFiles, this, [toastHost] { showTooManyFiles(toastHost); });

  PasteState::setInstance(m_paste.get());
  SendPageActions::setInstance(m_sendPage.get());
}

// Defined here because unique_ptr needs the complete types to delete them, and the header only
// declares them.
SendingUi::~SendingUi() = default;

void SendingUi::start() { m_watcher->start(); }

void SendingUi::attachWindow(QWindow *window) { m_paste->watchReleases(window); }
