/*
 * Forwards each change signal of the clipboard to the paste notifier between start() and stop().
 */
#include "view/watcher/clipboard_watcher.h"

#include "provider/paste_file_notifier.h"
#include "utils/logger.h"

#include <QClipboard>
#include <QGuiApplication>

ClipboardWatcher::ClipboardWatcher(PasteFileNotifier &paste, QClipboard *clipboard, QObject *parent)
    : QObject(parent), m_paste(paste), m_clipboard(clipboard ? clipboard : QGuiApplication::clipboard()) {}

void ClipboardWatcher::start() {
  // Without a clipboard the watcher stays stopped, so stop() never meets a null pointer.
  if (m_running || !m_clipboard)
    return;
  m_running = true;
  // The clipboard proper only: a mere text selection is no copy.
  connect(m_clipboard, &QClipboard::dataChanged, this, [this] { m_paste.clipboardChanged(); });
  logger.info(QStringLiteral("Clipboard watch started"));
}

void ClipboardWatcher::stop() {
  if (!m_running)
    return;
  m_running = false;
  // The lambda was connected with this as its context, so naming this as receiver removes it.
  disconnect(m_clipboard, nullptr, this, nullptr);
  logger.info(QStringLiteral("Clipboard watch stopped"));
}
