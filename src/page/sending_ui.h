#pragma once

#include <QObject>

#include <memory>

class AppContext;
class ClipboardWatcher;
class DesktopClipboard;
class PasteFileNotifier;
class PasteState;
class QWindow;
class SendPageActions;
class ToastHost;

// The window's ways to send beyond a drop on a tile: the paste flow with
// the system clipboard and its watch, and the send page. Builds them on top
// of the composition root and hands them to QML.
class SendingUi final : public QObject {
  Q_OBJECT
public:
  SendingUi(AppContext &context, ToastHost *toasts, QObject *parent = nullptr);
  ~SendingUi() override;

  // Starts the clipboard watch; it runs until the program ends, also while
  // the window is hidden.
  void start();
  // Pointer releases in the window end a pending device pick.
  void attachWindow(QWindow *window);

  PasteFileNotifier &pasteFiles() { return *m_pasteFiles; }
  PasteState &paste() { return *m_paste; }
  SendPageActions &sendPage() { return *m_sendPage; }
  ClipboardWatcher &clipboardWatch() { return *m_watcher; }

private:
  std::unique_ptr<DesktopClipboard> m_clipboard;
  std::unique_ptr<PasteFileNotifier> m_pasteFiles;
  std::unique_ptr<ClipboardWatcher> m_watcher;
  std::unique_ptr<PasteState> m_paste;
  std::unique_ptr<SendPageActions> m_sendPage;
};
