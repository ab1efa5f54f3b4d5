#pragma once

#include <QString>

// A name a peer chose (its device name, a file's name), as it may be shown
// on one line: control characters become spaces, invisible formatting
// characters go (direction overrides that would make "txt.exe" read
// "exe.txt", zero-width joiners), and it is cut at a length no screen shows.
QString shownName(const QString &name);
