/*
 * Both calls pass the path unchanged to the caller's Platform and report no result.
 */
#include "utils/file_actions.h"

#include "platform/platform.h"

void openFileWithOtherApp(Platform &platform, const QString &path) { platform.openWithDefaultApp(path); }

void openFileLocation(Platform &platform, const QString &path) { platform.showInFolder(path); }
