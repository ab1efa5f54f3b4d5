/*
 * Hands files, links and clipboard contents to the desktop. Showing a file in its folder asks
 * Explorer on Windows and the session bus's file manager elsewhere; when that fails, the
 * containing folder is opened instead. Copying files offers the same list in two formats, so that
 * more than one kind of program can paste it.
 */
#include "page/desktop_file_actions.h"

#include "page/explorer_select.h"
#include "utils/openable_link.h"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QList>
#include <QMimeData>

namespace {

constexpr auto kFileManagerService = "org.freedesktop.FileManager1";
constexpr auto kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr auto kCopiedFilesFormat = "x-special/gnome-copied-files";

void openFolderOf(const QString &path) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

} // namespace

void DesktopFileActions::openFile(const QString &path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }

void DesktopFileActions::showInFolder(const QString &path) {
#if defined(Q_OS_WIN)
  if (!selectInExplorer(path))
    openFolderOf(path);
#else
  // Asked without waiting: the event loop goes on while the file manager
  // answers, and its error (or no file manager at all) opens the folder.
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    openFolderOf(path);
    return;
  }
  QDBusMessage call =
      QDBusMessage::createMethodCall(QString::fromLatin1(kFileManagerService), QString::fromLatin1(kFileManagerPath),
                                     QString::fromLatin1(kFileManagerService), QStringLiteral("ShowItems"));
  call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
  auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
  // The path is captured by value, since the answer comes after showInFolder() has returned. With
  // this object as the context, the handler does not run once the object is gone.
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [path](QDBusPendingCallWatcher *finished) {
    if (finished->isError())
      openFolderOf(path);
    finished->deleteLater();
  });
#endif
}

void DesktopFileActions::openUrl(const QUrl &url) {
  // The last guard before the system's opener: the address came from a peer.
  if (isOpenableLink(url.toString(QUrl::FullyEncoded)))
    QDesktopServices::openUrl(url);
}

void DesktopFileActions::copyText(const QString &text) {
  if (QClipboard *clipboard = QGuiApplication::clipboard())
    clipboard->setText(text);
}

void DesktopFileActions::copyFiles(const QStringList &paths) {
  QClipboard *clipboard = QGuiApplication::clipboard();
  // An empty list leaves the clipboard's present contents alone.
  if (!clipboard || paths.isEmpty())
    return;
  auto *data = new QMimeData;
  QList<QUrl> urls;
  QByteArray copied = "copy";
  for (const QString &path : paths) {
    const QUrl url = QUrl::fromLocalFile(path);
    urls.append(url);
    copied += '\n' + url.toEncoded();
  }
  data->setUrls(urls);
  data->setData(QString::fromLatin1(kCopiedFilesFormat), copied);
  // The clipboard takes ownership of the data, so it is not deleted here.
  clipboard->setMimeData(data);
}
