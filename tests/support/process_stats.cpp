/*
 * Both figures are read afresh from /proc at each call, so a pid that no longer exists gives 0
 * descriptors or -1 KiB.
 */
#include "support/process_stats.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

int descriptorCount(qint64 pid) {
  return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                 .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
                 .size());
}

qint64 rssKiB(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly))
    return -1;
  for (const QByteArray &line : status.readAll().split('\n')) {
    // "VmRSS:     5120 kB" gives 5120.
    if (line.startsWith("VmRSS:"))
      return line.mid(6).trimmed().split(' ').first().toLongLong();
  }
  return -1;
}
