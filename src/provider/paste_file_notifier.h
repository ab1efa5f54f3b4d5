#pragma once

#include "model/cross_file.h"
#include "model/device.h"
#include "model/send_items.h"
#include "provider/paste_file_status_notifier.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

class ClipboardSource;

// What the paste flow needs from the rest of the program; tests give their own.
struct PasteFileHooks {
  // The registry's current peers.
  std::function<QList<Device>()> devices;
  // Starts a send session and returns at once (the session is not waited for).
  std::function<void(QList<CrossFile> items, Device target)> startSession;
  // Milliseconds since the epoch; the system clock when not given.
  std::function<qint64()> now;
  // A second paste command within this time of the last one is ignored (a held key).
  std::chrono::milliseconds pasteGuard{300};
  // A dropped or delivered list stays this long before it is emptied.
  std::chrono::milliseconds clearDelay{200};
};

// Sends what the clipboard holds: files, else a text (home screen only) and
// a picture. The pending items go to the device whose send page is open,
// to the only device in sight, or wait with status `show` for the user to
// pick one. State: the pending items, empty at rest.
class PasteFileNotifier final : public QObject {
  Q_OBJECT
public:
  // A clipboard older than this is not offered: the user copied it for
  // something else. Whole seconds count, so 59.999 s is still fresh.
  static constexpr std::chrono::milliseconds kClipboardFreshness{60000};

  PasteFileNotifier(ClipboardSource &clipboard, PasteFileHooks hooks, QObject *parent = nullptr);
  ~PasteFileNotifier() override;

  const QList<CrossFile> &state() const { return m_files; }
  PasteFileStatusNotifier &status() { return m_status; }

  // The device whose send page is open; none while no page is.
  const std::optional<Device> &target() const { return m_target; }
  void setTarget(std::optional<Device> target) { m_target = std::move(target); }

  // The clipboard changed at `atMs` (ms since the epoch).
  void setClipboardTime(qint64 atMs) { m_clipboardTime = atMs; }
  // The clipboard changed now.
  void clipboardChanged();
  std::optional<qint64> clipboardTime() const { return m_clipboardTime; }

  // The paste command: from the home screen with `isHome`, from the send
  // page without. Ends when the clipboard has been read and the items
  // handed on; the text and the picture may each arrive later.
  QCoro::Task<> pasteToDevice(bool isHome = false);
  // Sends the pending items to `device` (the user's pick).
  void sendToFile(const Device &device);
  // Drops the pending items: the status at once, the list a moment later.
  void clear();

  QCoro::Task<> setFiles(QStringList paths);
  void setImageBytes(const QByteArray &bytes);
  void setText(const QString &text);
  void _setDeviceStatus();

Q_SIGNALS:
  // The pending items were replaced.
  void changed(const QList<CrossFile> &files);
  // A paste for the open send page found its device gone.
  void targetOffline();
  // Pasted folders held `count` links or special files, left out.
  void skippedInFolders(int count);
  // The paste held more than kMaxSentFiles files: nothing is sent.
  void tooManyFiles();

private:
  qint64 now() const;
  void setFilesList(QList<CrossFile> files);
  QCoro::Task<> requestText();
  QCoro::Task<> requestPicture();

  ClipboardSource &m_clipboard;
  PasteFileHooks m_hooks;
  PasteFileStatusNotifier m_status;
  QList<CrossFile> m_files;
  // Bumped on every replacement, so a delayed emptying never drops a newer list.
  quint64 m_generation = 0;
  std::optional<Device> m_target;
  std::optional<qint64> m_clipboardTime;
  std::optional<qint64> m_lastPaste;
};
