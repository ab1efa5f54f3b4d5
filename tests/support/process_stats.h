#pragma once

// What a running process holds, read from /proc (Linux).

#include <QtGlobal>

// Open descriptors of every kind.
int descriptorCount(qint64 pid);
// AddressSanitizer keeps freed memory in quarantine and adds its own shadow:
// a sanitized process's resident memory says nothing about what it holds.
#ifdef TOSSLY_SANITIZE
constexpr bool kResidentMemoryTells = false;
#else
constexpr bool kResidentMemoryTells = true;
#endif

// Resident memory in KiB; -1 when unknown.
qint64 rssKiB(qint64 pid);
