#pragma once

#include "platform/clipboard_source.h"

class QClipboard;
class QMimeData;

// The window system's clipboard: files as a file manager copies them
// (x-special/gnome-copied-files, text/uri-list; local files only), a
// picture as PNG bytes, and text.
class DesktopClipboard final : public ClipboardSource {
public:
  // The first format that lists files.
  static constexpr auto kCopiedFilesFormat = "x-special/gnome-copied-files";
  static constexpr auto kPngFormat = "image/png";

  // None: the application's clipboard.
  explicit DesktopClipboard(QClipboard *clipboard = nullptr);

  QCoro::Task<QStringList> filePaths() override;
  QCoro::Task<QString> text() override;
  QCoro::Task<QByteArray> picture() override;
  bool hasFilesOrPicture() override;

  // The local files a clipboard's data names, in order.
  static QStringList localFiles(const QMimeData &data);

private:
  const QMimeData *data() const;

  QClipboard *m_clipboard;
};
