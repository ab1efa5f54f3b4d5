#pragma once

#include <QObject>

class PasteFileNotifier;
class QClipboard;

// Stamps the paste flow's clipboard time on every change of the system
// clipboard, also while the window is hidden in the tray.
class ClipboardWatcher final : public QObject {
  Q_OBJECT
public:
  // None: the application's clipboard.
  explicit ClipboardWatcher(PasteFileNotifier &paste, QClipboard *clipboard = nullptr, QObject *parent = nullptr);

  void start();
  void stop();
  bool running() const { return m_running; }

private:
  PasteFileNotifier &m_paste;
  QClipboard *m_clipboard;
  bool m_running = false;
};
