#pragma once

#include "model/device.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <type_traits>

class ClipboardSource;
class PasteFileNotifier;
class QJSEngine;
class QQmlEngine;
class QWindow;
class SSDPNotifier;

// The paste flow as the screens use it: Ctrl+V on the home screen and in
// the send page's field, the device pick while pasted items wait, and the
// send page's device as the paste target.
class PasteState final : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Paste)
  QML_SINGLETON
  Q_PROPERTY(bool choosing READ choosing NOTIFY changed)
public:
  // A pointer release on the home screen ends a pending pick this much
  // later, so that a release on a tile delivers first.
  static constexpr std::chrono::milliseconds kClearAfterRelease{300};

  PasteState(PasteFileNotifier &paste, ClipboardSource &clipboard, SSDPNotifier &registry, QObject *parent = nullptr);

  // Pasted items wait for the user to pick a device.
  bool choosing() const;

  // Ctrl+V on the home screen.
  Q_INVOKABLE void pasteHome();
  // Ctrl+V in the send page's field: files or a picture go to the page's
  // device; otherwise the clipboard's text is read and, when it arrives and
  // is not empty, handed to the field through textForPage (at once when
  // the clipboard answers at once).
  Q_INVOKABLE void pasteOnPage();
  // A tile click while choosing: the pending items go to that device.
  Q_INVOKABLE void sendTo(const QString &token);
  // A pointer release on the home screen.
  Q_INVOKABLE void clearSoon();
  // The send page's device, while that page is open.
  Q_INVOKABLE void setTarget(const QString &token);
  void setTargetDevice(const Device &device);
  Q_INVOKABLE void clearTarget();

  // Every pointer release in `window` outside a send page counts as one
  // on the home screen.
  void watchReleases(QWindow *window);
  void setClearDelay(std::chrono::milliseconds delay) { m_clearSoon.setInterval(delay); }

  static void setInstance(PasteState *instance);
  static PasteState *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

Q_SIGNALS:
  void changed();
  // The clipboard's text for the send page's field, to append at its end.
  void textForPage(const QString &text);

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  // The text lives in this coroutine's frame until it arrives.
  QCoro::Task<> readTextForPage();

  PasteFileNotifier &m_paste;
  ClipboardSource &m_clipboard;
  SSDPNotifier &m_registry;
  QTimer m_clearSoon;
  QPointer<QWindow> m_window;
  static QPointer<PasteState> s_instance;
};

// Qt 6.4 builds a QML singleton with its default constructor when it has
// one, ignoring create(): there must be none, or QML gets an empty copy.
static_assert(!std::is_default_constructible_v<PasteState>);
