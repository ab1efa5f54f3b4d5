/*
 * Reads the clipboard afresh on each request and turns its MIME data into paths, text or PNG
 * bytes. Files come from the desktop's own list first and from the general URL list otherwise.
 * Only encoding a picture leaves the calling thread; the other answers are ready without waiting.
 * Missing data gives an empty result, not an error.
 */
#include "view/watcher/desktop_clipboard.h"

#include <QBuffer>
#include <QClipboard>
#include <QCoroFuture>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// The first line of the desktop's copied-files list says what to do with
// them ("copy" or "cut"); the others are URLs.
QStringList copiedFiles(const QByteArray &list) {
  QStringList paths;
  const QList<QByteArray> lines = list.split('\n');
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines.at(i).trimmed();
    if (line.isEmpty())
      continue;
    const QUrl url = QUrl::fromEncoded(line);
    if (url.isLocalFile())
      paths.append(url.toLocalFile());
  }
  return paths;
}

QByteArray encodePng(const QImage &image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  // A failed save may leave part of a picture in the buffer, so an empty array is returned
  // instead.
  if (!image.save(&buffer, "PNG"))
    return {};
  return bytes;
}

} // namespace

DesktopClipboard::DesktopClipboard(QClipboard *clipboard)
    : m_clipboard(clipboard ? clipboard : QGuiApplication::clipboard()) {}

const QMimeData *DesktopClipboard::data() const { return m_clipboard ? m_clipboard->mimeData() : nullptr; }

QStringList DesktopClipboard::localFiles(const QMimeData &data) {
  const QString copied = QString::fromLatin1(kCopiedFilesFormat);
  if (data.hasFormat(copied)) {
    const QStringList paths = copiedFiles(data.data(copied));
    // A list that names no local file falls through to the plain URLs.
    if (!paths.isEmpty())
      return paths;
  }
  QStringList paths;
  for (const QUrl &url : data.urls()) {
    if (url.isLocalFile())
      paths.append(url.toLocalFile());
  }
  return paths;
}

QCoro::Task<QStringList> DesktopClipboard::filePaths() {
  const QMimeData *mime = data();
  co_return mime ? localFiles(*mime) : QStringList();
}

QCoro::Task<QString> DesktopClipboard::text() {
  const QMimeData *mime = data();
  co_return (mime && mime->hasText()) ? mime->text() : QString();
}

QCoro::Task<QByteArray> DesktopClipboard::picture() {
  const QMimeData *mime = data();
  if (!mime)
    co_return QByteArray();
  // PNG bytes as they come; any other picture is encoded as PNG.
  const QString png = QString::fromLatin1(kPngFormat);
  if (mime->hasFormat(png)) {
    const QByteArray bytes = mime->data(png);
    if (!bytes.isEmpty())
      co_return bytes;
  }
  if (!mime->hasImage())
    co_return QByteArray();
  // The image is taken out before the wait below: the clipboard's MIME data may be gone once its
  // content changes, so nothing after co_await may touch it.
  const QImage image = qvariant_cast<QImage>(mime->imageData());
  if (image.isNull())
    co_return QByteArray();
  // Encoding a screen-sized picture takes a while: not on the event loop.
  QFuture<QByteArray> encoding = QtConcurrent::run(encodePng, image);
  co_return co_await encoding;
}

bool DesktopClipboard::hasFilesOrPicture() {
  const QMimeData *mime = data();
  return mime && (!localFiles(*mime).isEmpty() || mime->hasImage());
}
