#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

// What a command run to completion gave back. exitCode is -1 when it could
// not start, crashed or ran out of time.
struct LabResult {
  int exitCode = -1;
  QByteArray out;
  QByteArray err;
  bool ok() const { return exitCode == 0; }
};

namespace lab_command {

// The folder `ip netns` keeps its named namespaces in.
inline constexpr auto kNetnsDir = "/var/run/netns";
// Every lab namespace is called tlab<PID of its creator>-..., so that a lab
// whose creator is gone can be told apart and removed.
inline constexpr auto kPrefix = "tlab";

// Runs `command` here (not in a lab namespace) to completion, feeding it
// `input`; killed after `timeoutMs`.
LabResult run(const QStringList &command, int timeoutMs = 10000, const QByteArray &input = {});

// The child gets SIGKILL when the test process dies, so a crashed test
// leaves no instance running.
void dieWithParent(QProcess &process);

// Every named namespace (`ip netns list`).
QStringList namespaces();
// Kills every process in `ns` and deletes it; waits for the processes to go.
void removeNamespace(const QString &ns);
// True when `ns` is a lab namespace that exists and is not the namespace of
// this process or of PID 1; otherwise `why` says what is wrong.
bool isLabNamespace(const QString &ns, QString *why);

} // namespace lab_command
