#include "cli/terminal_lines.h"

#include <QSocketNotifier>

#ifndef Q_OS_WIN
#include <cerrno>
#include <csignal>
#include <termios.h>
#include <unistd.h>
#endif

TerminalLines::TerminalLines(QObject *parent) : QObject(parent) {
#ifndef Q_OS_WIN
  if (::isatty(STDIN_FILENO) == 1) {
    // Run in the background, a read would stop the whole instance; with the
    // signal ignored it fails instead (EIO), and the terminal counts as gone.
    std::signal(SIGTTIN, SIG_IGN);
    // Lines typed before anyone asked answer nothing.
    ::tcflush(STDIN_FILENO, TCIFLUSH);
    m_notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminalLines::readAvailable);
  }
#endif
}

TerminalLines::~TerminalLines() = default;

void TerminalLines::discardPartial() { m_partial.clear(); }

void TerminalLines::readAvailable() {
#ifndef Q_OS_WIN
  // Bytes taken from the terminal per wake-up.
  char buffer[512];
  // The notifier said the terminal has bytes: one read does not block.
  const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
    return;
  if (count <= 0) {
    close();
    return;
  }
  for (ssize_t i = 0; i < count; ++i) {
    const char c = buffer[i];
    if (c == '\n') {
      const QString line = QString::fromLocal8Bit(m_partial);
      discardPartial();
      Q_EMIT lineRead(line);
    } else if (c != '\r' && m_partial.size() < kMaxLineBytes) {
      m_partial.append(c);
    }
  }
#endif
}

void TerminalLines::close() {
  if (!m_notifier)
    return;
  m_notifier->setEnabled(false);
  m_notifier->deleteLater();
  m_notifier = nullptr;
  discardPartial();
  Q_EMIT closed();
}
