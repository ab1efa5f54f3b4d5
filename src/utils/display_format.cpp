/*
 * Formats byte counts and timestamps as short texts for display.
 */
#include "utils/display_format.h"

QString fileSize(qint64 bytes) {
  constexpr qint64 kKiB = 1024;
  constexpr qint64 kMiB = 1024 * kKiB;
  constexpr qint64 kGiB = 1024 * kMiB;
  if (bytes < kKiB)
    return QString::number(bytes) + QStringLiteral(" B");
  // The unit is chosen before rounding: 1536 gives "1.5 KB", and 1048575 stays below the MB limit
  // and gives "1024.0 KB".
  if (bytes < kMiB)
    return QString::number(double(bytes) / kKiB, 'f', 1) + QStringLiteral(" KB");
  if (bytes >= kGiB)
    return QString::number(double(bytes) / kGiB, 'f', 1) + QStringLiteral(" GB");
  return QString::number(double(bytes) / kMiB, 'f', 1) + QStringLiteral(" MB");
}

QString recordTime(const QDateTime &moment, const QDateTime &now) {
  // Both moments are converted to local time, so "today" means the local calendar day, not the
  // last 24 hours.
  const QDateTime local = moment.toLocalTime();
  if (local.date() == now.toLocalTime().date())
    return local.toString(QStringLiteral("HH:mm"));
  return QStringLiteral("%1/%2/%3")
      .arg(local.date().year())
      .arg(local.date().month(), 2, 10, QLatin1Char('0'))
      .arg(local.date().day(), 2, 10, QLatin1Char('0'));
}
