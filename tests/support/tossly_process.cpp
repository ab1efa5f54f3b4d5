/*
 * Runs the program under test with HOME and TMPDIR inside a temporary folder and reads its stdout
 * line by line. Output collects in m_buffer until a newline completes a line; both nextEvent forms
 * take lines from there, so a line is returned or dropped once and not seen again.
 */
#include "support/tossly_process.h"

#include <QDeadlineTimer>
#include <QDir>

#include <csignal>

TosslyProcess::TosslyProcess() {
  QDir().mkpath(home());
  QDir().mkpath(temp());
  m_process.setProcessEnvironment(environment());
}

// The process is ended here, before the members are destroyed, so it is gone when m_root removes
// its folders.
TosslyProcess::~TosslyProcess() {
  if (m_process.state() != QProcess::NotRunning) {
    m_process.kill();
    m_process.waitForFinished(5000);
  }
}

QString TosslyProcess::binary() { return qEnvironmentVariable("TOSSLY_BIN"); }

QProcessEnvironment TosslyProcess::environment() const {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("HOME"), home());
  env.insert(QStringLiteral("TMPDIR"), temp());
  // Set in the caller's environment, these could lead the process to folders outside its temporary
  // home.
  env.remove(QStringLiteral("XDG_CONFIG_HOME"));
  env.remove(QStringLiteral("XDG_DATA_HOME"));
  env.remove(QStringLiteral("XDG_DOWNLOAD_DIR"));
  return env;
}

void TosslyProcess::start(const QStringList &arguments) {
  m_process.start(binary(), arguments);
  m_process.waitForStarted(5000);
}

std::optional<ordered_json> TosslyProcess::nextEvent(int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (true) {
    // An event loop run elsewhere may already have buffered some output.
    m_buffer += m_process.readAllStandardOutput();
    const qsizetype newline = m_buffer.indexOf('\n');
    if (newline >= 0) {
      const QByteArray line = m_buffer.left(newline);
      m_buffer.remove(0, newline + 1);
      try {
        return ordered_json::parse(line.toStdString());
      } catch (const std::exception &) {
        // Goes straight to the next buffered line without checking the deadline.
        continue; // not a JSON line
      }
    }
    // Checked only when no full line is buffered, so lines written just before the process ended
    // are still returned.
    if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
      return std::nullopt;
    m_process.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
  }
}

// Events with other names are read and dropped, so a test must ask for events in the order they
// come. The time left is passed on at each turn, which keeps the whole search within timeoutMs.
std::optional<ordered_json> TosslyProcess::nextEvent(const char *name, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!deadline.hasExpired()) {
    auto event = nextEvent(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
    if (!event)
      return std::nullopt;
    if (event->value("event", "") == name)
      return event;
  }
  return std::nullopt;
}

int TosslyProcess::interrupt(int timeoutMs) {
  ::kill(static_cast<pid_t>(m_process.processId()), SIGINT);
  if (!m_process.waitForFinished(timeoutMs))
    return -1;
  // A process killed by the signal, rather than exiting in response to it, also gives -1.
  return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

// Uses a QProcess of its own, so it can run beside the one from start() and share its folders. On
// a timeout or a failed start the result keeps exit code -1 and empty output.
TosslyProcess::Result TosslyProcess::run(const QStringList &arguments, int timeoutMs) {
  QProcess process;
  process.setProcessEnvironment(environment());
  process.start(binary(), arguments);
  Result result;
  if (!process.waitForFinished(timeoutMs)) {
    process.kill();
    process.waitForFinished();
    return result;
  }
  result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  result.out = process.readAllStandardOutput();
  result.err = process.readAllStandardError();
  return result;
}
