#pragma once

// Files with known content for tests that send them and compare what arrived.

#include <QByteArray>
#include <QString>

QByteArray randomBytes(qint64 size);
// Replaces the file at `path` with `content`.
bool writeFile(const QString &path, const QByteArray &content);
// A file of `size` random bytes, written a MiB at a time.
bool writeRandomFile(const QString &path, qint64 size);
// The SHA-256 of a file in hex, or a text saying it cannot be read (which
// never equals a digest).
QByteArray sha256Of(const QString &path);
