#pragma once

#include <QDateTime>
#include <QString>

// "1023 B", "1.0 KB", "1024.0 KB", "1.0 GB": one decimal, always shown.
QString fileSize(qint64 bytes);
// "09:05" for a moment of today, else "2024/03/07".
QString recordTime(const QDateTime &moment, const QDateTime &now = QDateTime::currentDateTime());
