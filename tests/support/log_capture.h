#pragma once

#include "utils/logger.h"

#include <QFile>
#include <QTemporaryDir>

// Points the process-wide logger at a temporary folder and reads back what
// was written since the capture (or the last `take`) began.
class LogCapture final {
public:
  LogCapture() {
    logger.init(m_dir.path());
    m_offset = size();
  }

  QByteArray take() {
    QFile file(logger.folder() + QStringLiteral("/log.txt"));
    if (!file.open(QIODevice::ReadOnly))
      return {};
    file.seek(m_offset);
    const QByteArray text = file.readAll();
    m_offset += text.size();
    return text;
  }

private:
  qint64 size() const { return QFile(logger.folder() + QStringLiteral("/log.txt")).size(); }

  QTemporaryDir m_dir;
  qint64 m_offset = 0;
};
