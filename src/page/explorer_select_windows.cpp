#include "page/explorer_select.h"

#include <QtGlobal>

#if defined(Q_OS_WIN)
#include <QDir>
#include <QProcess>

bool selectInExplorer(const QString &path) {
  // "/select," and the path as separate arguments: the path is quoted as
  // one argument however it is spelled, and no command interpreter sees it.
  return QProcess::startDetached(QStringLiteral("explorer.exe"),
                                 {QStringLiteral("/select,"), QDir::toNativeSeparators(path)});
}
#endif
