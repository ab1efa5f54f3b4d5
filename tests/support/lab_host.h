#pragma once

#include "model/json_read.h"
#include "support/lab_command.h"

#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>

// One host of a Lab: a network namespace with loopback and eth0 on the lab's
// bridge, its own home and temporary folders, and at most one long-running
// `tossly` whose stdout is read as JSON lines. Every command runs inside the
// namespace; none is started when the namespace is missing.
class LabHost final {
public:
  LabHost(const LabHost &) = delete;
  LabHost &operator=(const LabHost &) = delete;
  ~LabHost();

  QString ns() const { return m_ns; }
  // eth0's address, e.g. "10.77.0.11".
  QString address() const { return m_addresses.value(QStringLiteral("eth0")); }
  // The address of any of the lab's interfaces on this host, without prefix.
  QString addressOn(const QString &ifname) const { return m_addresses.value(ifname); }
  QString home() const { return m_root + QStringLiteral("/home"); }
  QString temp() const { return m_root + QStringLiteral("/tmp"); }
  // The host name that commands started here from now on see (each gets a
  // UTS namespace of its own); empty: the machine's. Any bytes a kernel host
  // name takes, spaces and quotes included.
  void setHostName(const QString &name) { m_hostName = name; }

  // Runs `command` in the namespace, with HOME and TMPDIR set to this host's
  // folders, and waits for it.
  LabResult run(const QStringList &command, int timeoutMs = 10000, const QByteArray &input = {});
  // The same, giving the exit code (-1: did not start, crashed or timed out)
  // and stdout.
  int exec(const QStringList &command, QByteArray *output = nullptr, int timeoutMs = 10000);
  // Runs `tossly <arguments>` to completion in the namespace.
  LabResult runTossly(const QStringList &arguments, int timeoutMs = 20000, const QProcessEnvironment &extraEnv = {});

  // Starts `tossly <arguments>` in the namespace (stopping one still running)
  // with this host's folders and `extraEnv` on top. False, with a warning,
  // when it could not be started.
  bool startTossly(const QStringList &arguments, const QProcessEnvironment &extraEnv = {});
  // Starts `tossly serve --json --dir DIR` (making DIR) and waits until it
  // listens.
  bool startReceiver(const QString &dir);
  // Sends the stdout of the tossly started next to `path` instead of reading
  // it as events (for an instance that prints much while nobody reads);
  // empty: read it again.
  void setTosslyOutputFile(const QString &path) { m_outputFile = path; }
  // Starts the tossly started next on a pseudo-terminal (through `script`),
  // as a person runs it: its stdin is a terminal that does not echo, and
  // its stdout and stderr come back through the terminal, stdout's JSON
  // lines read as events as ever. tosslyPid() is then script's.
  void setTosslyOnTerminal(bool onTerminal) { m_onTerminal = onTerminal; }
  // Types `text` on tossly's standard input.
  bool writeToTossly(const QByteArray &text);
  bool tosslyRunning() const { return m_tossly && m_tossly->state() != QProcess::NotRunning; }
  // The pid of tossly itself (`ip netns exec` and `env` exec into it).
  qint64 tosslyPid() const { return m_tossly ? m_tossly->processId() : 0; }
  // All stderr of the current (or last) tossly so far.
  QByteArray tosslyErrors();

  // The next JSON line on stdout whose "event" is `eventName`, skipping
  // others; none when nothing fits within `timeoutMs` or tossly ended.
  std::optional<ordered_json> nextEvent(const char *eventName, int timeoutMs = 10000);
  // The next JSON line that `predicate` accepts, skipping the others.
  std::optional<ordered_json> waitForEvent(std::function<bool(const ordered_json &)> predicate, int timeoutMs = 10000);
  // The latest event named `eventName` printed so far, whether or not
  // nextEvent/waitForEvent went past it. Does not wait.
  std::optional<ordered_json> lastEvent(const char *eventName);

  // Sends `signal` to tossly; for SIGKILL also waits until it has gone. Other
  // signals (SIGSTOP, SIGCONT, ...) return at once.
  void killTossly(int signal = SIGKILL);
  // Waits for tossly to end by itself and gives its exit code; -1 when it
  // crashed or still runs after `timeoutMs` (it keeps running then).
  int waitForTossly(int timeoutMs = 30000);
  // SIGINT, then waits for the exit code; -1 when it crashed or did not end
  // in time (it is killed then).
  int interruptTossly(int timeoutMs = 10000);

  // Network faults, all made with nftables inside the namespace. Each
  // returns false, with a warning, when the change could not be applied.
  //
  // Drops packets to 224.0.0.0/4 going out of, and coming in on, `ifname`.
  bool dropMulticast(bool drop, const QString &ifname = QStringLiteral("eth0"));
  // Drops every packet (IP and ARP) in and out of `ifname`; processes live on.
  bool dropAll(bool drop, const QString &ifname = QStringLiteral("eth0"));
  // Drops TCP from or to `port` on every interface but loopback.
  bool dropTcpPort(quint16 port, bool drop);
  // ip link set IF up/down; bringing eth0 up also restores its multicast
  // route, which the kernel removes with the link.
  bool setLinkUp(bool up, const QString &ifname = QStringLiteral("eth0"));
  // Replaces eth0's address ("10.77.0.50", prefix /24 unless given) and
  // re-adds the multicast route.
  bool setAddress(const QString &address);
  // UDP and TCP packets that left through `ifname` since the interface was
  // made, from an nft counter. The kernel's ARP, IGMP and ICMP are not
  // counted, nor packets the faults above dropped; its TCP resets to
  // connection attempts on closed ports are.
  quint64 sentPacketsOn(const QString &ifname = QStringLiteral("eth0"));
  // `nft list ruleset` in the namespace.
  QByteArray ruleset();

  // The tossly log file, temp()/log/log.txt.
  QByteArray log() const;

private:
  friend class Lab;
  LabHost(QString ns, QString root);

  // Called by Lab while building the network.
  bool installBaseRules(QString *error);
  bool addInterface(const QString &ifname, const QString &address, QString *error);

  // Every command checks that the namespace is the lab's; those that start
  // programs also check that it holds only the lab's interfaces.
  bool checkNamespace(bool interfacesToo, QString *why);
  QStringList commandIn(const QStringList &command, const QProcessEnvironment &extraEnv = {}) const;
  bool applyFilters();
  bool ipBatch(const QByteArray &commands, QString *error = nullptr);
  LabResult nft(const QStringList &arguments, const QByteArray &input = {});
  void readEvents();
  void stopTossly();

  QString m_ns;
  QString m_root;
  QString m_hostName;
  QMap<QString, QString> m_addresses; // interface -> address without prefix
  QMap<QString, bool> m_linkUp;

  QSet<QString> m_silenced;     // dropAll
  QSet<QString> m_multicastOff; // dropMulticast
  QSet<quint16> m_blockedPorts; // dropTcpPort

  std::unique_ptr<QProcess> m_tossly;
  QString m_outputFile;
  bool m_onTerminal = false;
  QByteArray m_pending; // stdout not yet split into lines
  QByteArray m_errors;
  QList<ordered_json> m_events; // every JSON line of the current tossly
  qsizetype m_next = 0;         // first event nextEvent/waitForEvent has not looked at
};
