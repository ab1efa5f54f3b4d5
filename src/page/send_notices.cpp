#include "page/send_notices.h"

#include "utils/logger.h"
#include "view/dialog/toast_host.h"

bool showCollectionNotices(const SendItems &found, ToastHost *toasts) {
  if (found.overLimit) {
    showTooManyFiles(toasts);
    return false;
  }
  if (found.skipped > 0)
    showSkippedInFolders(found.skipped, toasts);
  return true;
}

void showSkippedInFolders(int count, ToastHost *toasts) {
  logger.info(QStringLiteral("Send: %1 links or special files in folders left out").arg(count));
  if (toasts)
    //% "%1 items were skipped: links and special files are not sent"
    toasts->show(qtTrId("send_items_skipped_arg").arg(count), QStringLiteral("warning"));
}

void showTooManyFiles(ToastHost *toasts) {
  logger.warning(QStringLiteral("Send: more than %1 files, nothing sent").arg(kMaxSentFiles));
  if (toasts)
    //% "Nothing was sent: at most %1 files can be sent at once"
    toasts->show(qtTrId("send_too_many_files_arg").arg(kMaxSentFiles), QStringLiteral("error"));
}

void showFoldersFlattened(ToastHost *toasts) {
  if (toasts)
    //% "The other device does not take folders, so the files were sent without them"
    toasts->show(qtTrId("send_folders_flattened"), QStringLiteral("warning"));
}
