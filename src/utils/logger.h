#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <chrono>
#include <memory>

class Platform;

// Appends one line per record to <temporary folder>/log/log.txt, for ever.
// Everything runs on the one event loop, so a write followed by a flush is
// already one uninterrupted step; lines that arrive before the file is open
// wait in order.
class FileLogPrinter final {
public:
  explicit FileLogPrinter(QString folder);
  void onLog(const QByteArray &line);
  QString folder() const { return m_folder; }
  bool isOpen() const { return m_file.isOpen(); }

private:
  void _init();

  QString m_folder;
  QFile m_file;
  QList<QByteArray> m_pending;
};

class Logger final {
public:
  static constexpr auto kName = "zephyn_client";

  // Creates the channel and attaches the file printer for <temp>/log.
  void init(const QString &temporaryFolder);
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
