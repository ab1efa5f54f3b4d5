#pragma once

// What a running process holds, read from /proc (Linux).

#include <QtGlobal>

// Open descriptors of every kind.
int descriptorCount(qint64 pid);
// Resident memory in KiB; -1 when unknown.
qint64 rssKiB(qint64 pid);
