#include "model/send_items.h"

#include "utils/file_path_ext.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>

namespace {

// Adds the regular files below `folder` to `found`; false once there are
// more than `limit`, so a huge tree is not walked to its end.
bool walkFolder(const QString &folder, qsizetype limit, SendItems &found) {
  const QString root = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
  QString top = QDir(root).dirName();
  if (top.isEmpty())
    top = QStringLiteral("folder"); // the file system's root has no name
  const QDir base(root);
  QList<CrossFile> files;
  // Without FollowSymlinks a linked folder is listed, not entered.
  QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    const QFileInfo info = it.fileInfo();
    if (info.isSymLink() || info.isJunction()) {
      ++found.skipped;
      continue;
    }
    if (info.isDir())
      continue;
    if (!info.isFile()) {
      ++found.skipped;
      continue;
    }
    if (found.items.size() + files.size() >= limit)
      return false;
    const QString name = top + QLatin1Char('/') + base.relativeFilePath(info.filePath());
    files.append(CrossFile{name, FilePathStringExt::guessFileType(name), info.size(), info.filePath(), std::nullopt});
  }
  std::sort(files.begin(), files.end(), [](const CrossFile &a, const CrossFile &b) { return a.name < b.name; });
  found.items.append(files);
  return true;
}

} // namespace

SendItems collectSendItems(const QStringList &paths, qsizetype limit) {
  SendItems found;
  for (const QString &path : paths) {
    const QFileInfo info(path);
    if (info.isDir()) {
      if (!walkFolder(path, limit, found)) {
        found.items.clear();
        found.overLimit = true;
        return found;
      }
      continue;
    }
    if (!info.isFile()) {
      found.leftOut.append(path);
      continue;
    }
    if (found.items.size() >= limit) {
      found.items.clear();
      found.overLimit = true;
      return found;
    }
    found.items.append(CrossFile{FilePathStringExt::fileName(path), FilePathStringExt::guessFileType(path), info.size(),
                                 info.absoluteFilePath(), std::nullopt});
  }
  return found;
}
