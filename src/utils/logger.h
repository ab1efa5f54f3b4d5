#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <chrono>
#include <memory>

class Platform;

// How large one log file may grow before it is rotated, and how many older
// files (log.txt.1 newest .. log.txt.N oldest) are kept beside it.
struct LogRotation {
  static constexpr qint64 kDefaultMaxFileBytes = 10 * 1024 * 1024;
  static constexpr int kDefaultKeptFiles = 3;

  qint64 maxFileBytes = kDefaultMaxFileBytes;
  int keptFiles = kDefaultKeptFiles;
};

// Appends one line per record to <temporary folder>/log/log.txt. A line that
// would take the file past its size bound first moves log.txt to log.txt.1
// (and each older file one number up, the oldest dropped), so the log never
// holds more than about (keptFiles + 1) * maxFileBytes. The size is counted
// as lines are written, not asked of the file system for every line.
// Everything runs on the one event loop, so a write followed by a flush is
// already one uninterrupted step; lines that arrive before the file is open
// wait in order.
class FileLogPrinter final {
public:
  explicit FileLogPrinter(QString folder, LogRotation rotation = {});
  void onLog(const QByteArray &line);
  QString folder() const { return m_folder; }
  QString filePath() const { return m_file.fileName(); }
  bool isOpen() const { return m_file.isOpen(); }

private:
  void _init();
  void _rotate();
  void _write(const QByteArray &line);

  QString m_folder;
  LogRotation m_rotation;
  QFile m_file;
  qint64 m_size = 0; // bytes in the open file, counted as they are written
  QList<QByteArray> m_pending;
};

class Logger final {
public:
  static constexpr auto kName = "zephyn_client";

  // A message longer than this is cut, so that whatever a peer sends us
  // (a name, a body) cannot make one line of any size.
  static constexpr qsizetype kMaxMessageChars = 16 * 1024;

  // Creates the channel and attaches the file printer for <temp>/log.
  void init(const QString &temporaryFolder, LogRotation rotation = {});
  bool isInitialized() const { return m_printer != nullptr; }

  void debug(const QString &message);
  void info(const QString &message);
  void warning(const QString &message);
  void error(const QString &message);

  // Opens the log folder with the default application; does nothing when
  // the folder holds no entries.
  void exportLog(Platform &platform) const;
  QStringList _getLogFiles() const;
  QString folder() const;

  // "14:03:07.125" or, with sub-millisecond microseconds, "14:03:07.125381".
  static QString formatTimeOfDay(int hour, int minute, int second, int microsecond);
  static QByteArray formatLine(std::chrono::system_clock::time_point when, const QString &message);

private:
  void log(const QString &message);

  std::unique_ptr<FileLogPrinter> m_printer;
};

// The one process-wide logger.
extern Logger logger;
