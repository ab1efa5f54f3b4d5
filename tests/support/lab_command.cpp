/*
 * Runs external commands to completion under a time limit and, on top of that, lists, checks and
 * removes network namespaces. run() is the base: namespaces() and removeNamespace() split its
 * captured stdout into lines, while isLabNamespace() asks only the file system. No state is kept
 * between calls, and waiting blocks the calling thread.
 */
#include "support/lab_command.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lab_command {

namespace {

// Gone, or a zombie that only waits for its parent to reap it.
bool processGone(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly))
    return true;
  const QByteArray line = stat.readAll();
  // The program name stands in parentheses and may itself hold spaces or ')', so the state letter
  // is looked up from the last ')'. In "42 (a) b) Z 1" it is the character two places further on.
  const qsizetype close = line.lastIndexOf(')');
  return close < 0 || line.mid(close + 2, 1) == "Z";
}

bool sameFile(const char *a, const QByteArray &b) {
  struct stat first = {};
  struct stat second = {};
  if (::stat(a, &first) != 0 || ::stat(b.constData(), &second) != 0)
    return false;
  // Device and inode together identify a namespace, whatever path leads to it.
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

} // namespace

LabResult run(const QStringList &command, int timeoutMs, const QByteArray &input) {
  LabResult result;
  if (command.isEmpty())
    return result;
  QProcess process;
  dieWithParent(process);
  process.start(command.first(), command.mid(1));
  if (!process.waitForStarted(5000)) {
    result.err = "cannot start " + command.first().toLocal8Bit();
    return result;
  }
  if (!input.isEmpty())
    process.write(input);
  // A child that reads its stdin to the end would otherwise sit there until the timeout.
  process.closeWriteChannel();
  if (!process.waitForFinished(timeoutMs)) {
    process.kill();
    process.waitForFinished(5000);
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError() + "\n(killed after " + QByteArray::number(timeoutMs) + " ms)";
    return result;
  }
  result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  result.out = process.readAllStandardOutput();
  result.err = process.readAllStandardError();
  return result;
}

void dieWithParent(QProcess &process) {
  // Runs in the child between fork and exec, so it must be set before start(). The kernel ties the
  // signal to the thread that started the child, not to the whole process: that thread has to
  // outlive it.
  process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

QStringList namespaces() {
  QStringList names;
  const LabResult list = run({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("list")});
  for (const QByteArray &line : list.out.split('\n')) {
    // "NAME" or "NAME (id: N)"
    const QByteArray name = line.trimmed().split(' ').value(0);
    if (!name.isEmpty())
      names.append(QString::fromLocal8Bit(name));
  }
  return names;
}

void removeNamespace(const QString &ns) {
  if (!QFile::exists(QString::fromLatin1(kNetnsDir) + QLatin1Char('/') + ns))
    return;
  const LabResult pids = run({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("pids"), ns});
  QList<qint64> killed;
  for (const QByteArray &line : pids.out.split('\n')) {
    bool ok = false;
    const qint64 pid = line.trimmed().toLongLong(&ok);
    // Blank lines fail to parse. A pid of 0 or below would make kill() address whole process
    // groups.
    if (!ok || pid <= 1 || pid == ::getpid())
      continue;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    killed.append(pid);
  }
  run({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("del"), ns});
  // One deadline for all the processes together, so many of them still cost about 3 seconds at
  // most.
  QDeadlineTimer deadline(3000);
  for (const qint64 pid : killed) {
    while (!processGone(pid) && !deadline.hasExpired())
      QThread::msleep(10);
  }
}

bool isLabNamespace(const QString &ns, QString *why) {
  auto fail = [&](const QString &reason) {
    if (why)
      *why = reason;
    return false;
  };
  // The name becomes part of a path below, and a slash could lead out of the namespace folder.
  if (!ns.startsWith(QLatin1String(kPrefix)) || ns.contains(QLatin1Char('/')))
    return fail(QStringLiteral("\"%1\" is not a lab namespace").arg(ns));
  const QByteArray path = (QString::fromLatin1(kNetnsDir) + QLatin1Char('/') + ns).toLocal8Bit();
  if (!QFile::exists(QString::fromLocal8Bit(path)))
    return fail(QStringLiteral("namespace %1 does not exist").arg(ns));
  if (sameFile("/proc/self/ns/net", path) || sameFile("/proc/1/ns/net", path))
    return fail(QStringLiteral("namespace %1 is this machine's own").arg(ns));
  return true;
}

} // namespace lab_command
