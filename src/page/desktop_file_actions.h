#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

// What the history does with received files and texts on this desktop:
// open them, show them in the file manager, put them on the clipboard.
// Nothing goes through a shell. Failures are not reported: the desktop
// shows what it can. Tests replace the opening parts.
class DesktopFileActions : public QObject {
  Q_OBJECT
public:
  using QObject::QObject;
  ~DesktopFileActions() override = default;

  // With the application the desktop picks for the file.
  virtual void openFile(const QString &path);
  // Selected in the file manager; where that is not offered, the folder opens.
  virtual void showInFolder(const QString &path);
  // In the browser or the mail program; any other address (openableLink) is dropped.
  virtual void openUrl(const QUrl &url);
  virtual void copyText(const QString &text);
  // As files a file manager pastes: the URI list and the desktop's copied-files format.
  virtual void copyFiles(const QStringList &paths);
};
