/*
 * Makes test files and computes the digests that show whether a copy matches. Big files are
 * written block by block, so only one block of random data is held in memory at a time.
 */
#include "support/test_files.h"

#include "support/lab_command.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

namespace {
constexpr qint64 kWriteBlockBytes = 1024 * 1024;
constexpr int kDigestTimeoutMs = 120000;
} // namespace

QByteArray randomBytes(qint64 size) {
  QByteArray bytes(size, Qt::Uninitialized);
  auto *words = reinterpret_cast<quint32 *>(bytes.data());
  // Fills whole 32-bit words first; the loop below adds the remaining bytes. For size 10 that is
  // two words for bytes 0 to 7, then bytes 8 and 9 one by one.
  QRandomGenerator::global()->fillRange(words, size / 4);
  for (qint64 i = (size / 4) * 4; i < size; ++i)
    bytes[i] = char(QRandomGenerator::global()->generate());
  return bytes;
}

bool writeFile(const QString &path, const QByteArray &content) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

bool writeRandomFile(const QString &path, qint64 size) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    return false;
  for (qint64 left = size; left > 0;) {
    // A size of 2.5 MiB is written as 1, 1 and 0.5 MiB.
    const qint64 chunk = qMin(left, kWriteBlockBytes);
    if (file.write(randomBytes(chunk)) != chunk)
      return false;
    left -= chunk;
  }
  return true;
}

QByteArray sha256Of(const QString &path) {
  // openssl is many times faster than QCryptographicHash on big files.
  if (QFileInfo::exists(QStringLiteral("/usr/bin/openssl"))) {
    // With -r the digest comes first on the line, so its 64 hex characters can be cut off the
    // front. If the command fails, Qt computes the digest instead.
    const LabResult result = lab_command::run({QStringLiteral("/usr/bin/openssl"), QStringLiteral("dgst"),
                                               QStringLiteral("-sha256"), QStringLiteral("-r"), path},
                                              kDigestTimeoutMs);
    if (result.ok())
      return result.out.left(64);
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return QByteArray("cannot open ") + path.toUtf8();
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(&file);
  return hash.result().toHex();
}
