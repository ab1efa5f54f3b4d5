#pragma once

#include <QString>

class Platform;

// Opens the file with the system's default application; not awaited.
void openFileWithOtherApp(Platform &platform, const QString &path);
// Shows the file selected in the file manager; not awaited.
void openFileLocation(Platform &platform, const QString &path);
