#pragma once

#include "model/json_read.h"

#include <QProcess>
#include <QTemporaryDir>

#include <optional>

// One `tossly` process with its own home and temporary folders, whose
// stdout is read as JSON lines. Only for tests that run in a network
// namespace of their own.
class TosslyProcess final {
public:
  TosslyProcess();
  ~TosslyProcess();

  static QString binary();

  void start(const QStringList &arguments);
  // The next JSON line on stdout, waiting up to `timeoutMs`.
  std::optional<ordered_json> nextEvent(int timeoutMs = 10000);
  // The next event whose "event" member is `name`.
  std::optional<ordered_json> nextEvent(const char *name, int timeoutMs = 10000);
  // Sends SIGINT and waits for the exit code.
  int interrupt(int timeoutMs = 10000);

  QString home() const { return m_root.path() + QStringLiteral("/home"); }
  QString temp() const { return m_root.path() + QStringLiteral("/tmp"); }
  QProcess &process() { return m_process; }

  // Runs `tossly` to completion with this process's folders.
  struct Result {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
  };
  Result run(const QStringList &arguments, int timeoutMs = 20000);

private:
  QProcessEnvironment environment() const;

  QTemporaryDir m_root;
  QProcess m_process;
  QByteArray m_buffer;
};
