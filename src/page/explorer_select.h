#pragma once

#include <QString>

// Windows only: Explorer opens with the file selected. False when Explorer did not start.
bool selectInExplorer(const QString &path);
