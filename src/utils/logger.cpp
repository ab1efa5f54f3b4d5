#include "utils/logger.h"

#include "platform/platform.h"

#include <QDir>
#include <QFileInfo>

#include <ctime>
#include <utility>

Logger logger;

namespace {
// Lines kept while the file cannot be opened; beyond them lines are dropped,
// so a log that never opens costs bounded memory.
constexpr qsizetype kMaxPendingLines = 10000;

QString numbered(const QString &path, int number) { return path + QLatin1Char('.') + QString::number(number); }
} // namespace

FileLogPrinter::FileLogPrinter(QString folder, LogRotation rotation)
    : m_folder(std::move(folder)), m_rotation(rotation) {
  _init();
}

void FileLogPrinter::_init() {
  QDir().mkpath(m_folder);
  m_file.setFileName(m_folder + QStringLiteral("/log.txt"));
  if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append))
    return; // pending lines then wait for ever and logging has no effect
  m_size = m_file.size();
  const QList<QByteArray> pending = std::exchange(m_pending, {});
  for (const QByteArray &line : pending)
    _write(line);
}

void FileLogPrinter::onLog(const QByteArray &line) {
  if (!m_file.isOpen()) {
    if (m_pending.size() < kMaxPendingLines)
      m_pending.append(line);
    return;
  }
  _write(line);
}

void FileLogPrinter::_write(const QByteArray &line) {
  // A file that holds something is rotated before it would pass the bound; a
  // single line longer than the bound still goes into a file of its own.
  if (m_size > 0 && m_size + line.size() > m_rotation.maxFileBytes)
    _rotate();
  if (!m_file.isOpen())
    return;
  const qint64 written = m_file.write(line);
  m_file.flush();
  if (written > 0)
    m_size += written;
}

void FileLogPrinter::_rotate() {
  const QString path = m_file.fileName();
  m_file.close();
  if (m_rotation.keptFiles > 0) {
    QFile::remove(numbered(path, m_rotation.keptFiles));
    for (int number = m_rotation.keptFiles - 1; number >= 1; --number)
      QFile::rename(numbered(path, number), numbered(path, number + 1));
  }
  // Without older files to keep, or when the rename fails (another process
  // holding the file on Windows), the file starts over: its bound matters
  // more than its old lines.
  QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Append;
  if (m_rotation.keptFiles <= 0 || !QFile::rename(path, numbered(path, 1)))
    mode = QIODevice::WriteOnly | QIODevice::Truncate;
  if (!m_file.open(mode))
    return; // logging has no effect from here on; the program goes on
  m_size = m_file.size();
}

void Logger::init(const QString &temporaryFolder, LogRotation rotation) {
  if (m_printer)
    return;
  m_printer = std::make_unique<FileLogPrinter>(temporaryFolder + QStringLiteral("/log"), rotation);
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
  QString line = formatTimeOfDay(local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(sub));
  line += QLatin1Char(' ') + QLatin1String(kName) + QStringLiteral(" - ");
  if (message.size() <= kMaxMessageChars) {
    line += message;
  } else {
    qsizetype kept = kMaxMessageChars;
    if (message.at(kept - 1).isHighSurrogate())
      --kept; // never half a character
    line += QStringView(message).first(kept);
    line += QStringLiteral(" ... (%1 more characters)").arg(message.size() - kept);
  }
  line += QLatin1Char('\n');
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
