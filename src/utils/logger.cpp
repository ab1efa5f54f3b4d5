#include "utils/logger.h"

#include "platform/platform.h"

#include <QDir>
#include <QFileInfo>

#include <ctime>

Logger logger;

FileLogPrinter::FileLogPrinter(QString folder) : m_folder(std::move(folder)) { _init(); }

void FileLogPrinter::_init() {
  QDir().mkpath(m_folder);
  m_file.setFileName(m_folder + QStringLiteral("/log.txt"));
  if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append))
    return; // pending lines then wait for ever and logging has no effect
  for (const QByteArray &line : std::as_const(m_pending)) {
    m_file.write(line);
  }
  m_pending.clear();
  m_file.flush();
}

void FileLogPrinter::onLog(const QByteArray &line) {
  if (!m_file.isOpen()) {
    m_pending.append(line);
    return;
  }
  m_file.write(line);
  m_file.flush();
}

void Logger::init(const QString &temporaryFolder) {
  if (m_printer)
    return;
  m_printer = std::make_unique<FileLogPrinter>(temporaryFolder + QStringLiteral("/log"));
}

QString Logger::folder() const { return m_printer ? m_printer->folder() : QString(); }

void Logger::debug(const QString &message) { log(message); }
void Logger::info(const QString &message) { log(message); }
void Logger::warning(const QString &message) { log(message); }
void Logger::error(const QString &message) { log(message); }

void Logger::log(const QString &message) {
  if (!m_printer)
    return;
  m_printer->onLog(formatLine(std::chrono::system_clock::now(), message));
}

QString Logger::formatTimeOfDay(int hour, int minute, int second, int microsecond) {
  const int millis = microsecond / 1000;
  const int micros = microsecond % 1000;
  QString text = QString::asprintf("%02d:%02d:%02d.%03d", hour, minute, second, millis);
  if (micros != 0)
    text += QString::asprintf("%03d", micros);
  return text;
}

QByteArray Logger::formatLine(std::chrono::system_clock::time_point when, const QString &message) {
  using namespace std::chrono;
  const auto sinceEpoch = duration_cast<microseconds>(when.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(sinceEpoch / 1000000);
  long long sub = sinceEpoch % 1000000;
  if (sub < 0) {
    sub += 1000000;
    seconds -= 1;
  }
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  const QString line = formatTimeOfDay(local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(sub)) +
                       QLatin1Char(' ') + QLatin1String(kName) + QStringLiteral(" - ") + message +
                       QLatin1Char('\n');
  return line.toUtf8();
}

QStringList Logger::_getLogFiles() const {
  const QDir dir(folder());
  if (folder().isEmpty() || !dir.exists())
    return {};
  QStringList paths;
  const auto entries = dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::NoSort);
  for (const QFileInfo &entry : entries)
    paths.append(entry.absoluteFilePath());
  return paths;
}

void Logger::exportLog(Platform &platform) const {
  const QStringList files = _getLogFiles();
  if (files.isEmpty())
    return;
  platform.openWithDefaultApp(QFileInfo(files.first()).absolutePath());
}
