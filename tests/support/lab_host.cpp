/*
 * Drives one lab host: builds its network inside a namespace, runs commands and one long-lived
 * tossly there, and switches network faults on and off. Commands pass checkNamespace() first and
 * then go through lab_command::run(), or through a QProcess for the long-lived tossly. That
 * process's stdout flows through readEvents() into m_events, which the event methods search.
 * Faults are kept as sets of interfaces and ports, from which applyFilters() writes the rules
 * anew. installBaseRules() has to come before addInterface() and the faults, since both add to the
 * tables it makes.
 */
#include "support/lab_host.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <unistd.h>

namespace {

const QString kEth0 = QStringLiteral("eth0");

QString tosslyBinary() { return qEnvironmentVariable("TOSSLY_BIN"); }

// nft object names take letters, digits and underscores.
QString counterName(const QString &ifname) {
  // "eth0.1" gives "tx_eth0_1". Names that differ only in replaced characters would share a
  // counter, so interface names must stay distinct after this.
  QString name = QStringLiteral("tx_") + ifname;
  name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_]")), QStringLiteral("_"));
  return name;
}

QString quoted(const QString &ifname) { return QLatin1Char('"') + ifname + QLatin1Char('"'); }

} // namespace

LabHost::LabHost(QString ns, QString root) : m_ns(std::move(ns)), m_root(std::move(root)) {
  QDir().mkpath(home());
  QDir().mkpath(temp());
}

LabHost::~LabHost() { stopTossly(); }

// ---- commands in the namespace ------------------------------------------

bool LabHost::checkNamespace(bool interfacesToo, QString *why) {
  // Without `interfacesToo` this only looks at the file system, which keeps the check cheap for
  // nft() and ipBatch(). The full check runs an extra `ip` process for every command.
  if (!lab_command::isLabNamespace(m_ns, why))
    return false;
  if (!interfacesToo)
    return true;
  // Only loopback and the lab's own veths may be there, so nothing started
  // here can reach a real network.
  const LabResult links = lab_command::run({QStringLiteral("ip"), QStringLiteral("-n"), m_ns, QStringLiteral("-j"),
                                            QStringLiteral("link"), QStringLiteral("show")});
  if (!links.ok()) {
    *why = QStringLiteral("cannot list the interfaces of %1: %2").arg(m_ns, QString::fromLocal8Bit(links.err));
    return false;
  }
  try {
    const ordered_json list = ordered_json::parse(links.out.toStdString());
    for (const auto &link : list) {
      const QString name = QString::fromStdString(link.value("ifname", ""));
      // m_addresses doubles as the list of permitted interfaces: one that did not come in through
      // addInterface() makes run(), runTossly() and startTossly() refuse.
      if (name != QStringLiteral("lo") && !m_addresses.contains(name)) {
        *why = QStringLiteral("namespace %1 holds an interface the lab did not make: %2").arg(m_ns, name);
        return false;
      }
    }
  } catch (const std::exception &e) {
    *why = QStringLiteral("cannot read the interfaces of %1: %2").arg(m_ns, QString::fromLocal8Bit(e.what()));
    return false;
  }
  return true;
}

// Wraps a command in layers that each exec the next: `ip netns exec NS`, then optionally `unshare`
// and `sh` for the host name, then `env` with the host's folders, then the command itself.
QStringList LabHost::commandIn(const QStringList &command, const QProcessEnvironment &extraEnv) const {
  QStringList full{QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), m_ns};
  // The word "sh" after the script fills $0 and the host name is $1. After `shift`, "$@" is the
  // `env ...` command that follows. The name travels as an argument and never becomes script text,
  // so quotes in it need no escaping.
  if (!m_hostName.isEmpty()) {
    // `hostname` refuses names people give their machines ("Lin's laptop");
    // the kernel takes them. Every step execs, so the pid stays tossly's.
    full << QStringLiteral("unshare") << QStringLiteral("--uts") << QStringLiteral("--") << QStringLiteral("sh")
         << QStringLiteral("-c")
         << QStringLiteral("printf %s \"$1\" > /proc/sys/kernel/hostname && shift && exec \"$@\"")
         << QStringLiteral("sh") << m_hostName;
  }
  full << QStringLiteral("env");
  // The test runner's own choices must not leak into the host.
  for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DOWNLOAD_DIR", "TOSSLY_INTERFACES"})
    full << QStringLiteral("-u") << QString::fromLatin1(name);
  full << QStringLiteral("HOME=") + home() << QStringLiteral("TMPDIR=") + temp();
  // `env` applies assignments from left to right, so an entry here can override HOME or TMPDIR
  // above.
  for (const QString &key : extraEnv.keys())
    full << key + QLatin1Char('=') + extraEnv.value(key);
  return full + command;
}

LabResult LabHost::run(const QStringList &command, int timeoutMs, const QByteArray &input) {
  LabResult refused;
  QString why;
  if (!checkNamespace(true, &why)) {
    qWarning("lab: not running %s: %s", qPrintable(command.join(QLatin1Char(' '))), qPrintable(why));
    refused.err = why.toLocal8Bit();
    return refused;
  }
  return lab_command::run(commandIn(command), timeoutMs, input);
}

int LabHost::exec(const QStringList &command, QByteArray *output, int timeoutMs) {
  const LabResult result = run(command, timeoutMs);
  if (output)
    *output = result.out;
  return result.exitCode;
}

// Refusals are told apart from a failed tossly only by `err`: in both cases exitCode may be -1,
// but a refusal is also logged as a warning.
LabResult LabHost::runTossly(const QStringList &arguments, int timeoutMs, const QProcessEnvironment &extraEnv) {
  LabResult refused;
  QString why;
  if (tosslyBinary().isEmpty())
    why = QStringLiteral("TOSSLY_BIN is not set");
  else if (!checkNamespace(true, &why))
    why.prepend(QStringLiteral("refused: "));
  else
    return lab_command::run(commandIn(QStringList{tosslyBinary()} + arguments, extraEnv), timeoutMs);
  qWarning("lab: not running tossly on %s: %s", qPrintable(m_ns), qPrintable(why));
  refused.err = why.toLocal8Bit();
  return refused;
}

LabResult LabHost::nft(const QStringList &arguments, const QByteArray &input) {
  LabResult refused;
  QString why;
  if (!checkNamespace(false, &why)) {
    refused.err = why.toLocal8Bit();
    return refused;
  }
  // Bypasses commandIn(), so nft sees neither the host name nor the host's HOME and TMPDIR.
  return lab_command::run(
      QStringList{QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), m_ns, QStringLiteral("nft")} +
          arguments,
      10000, input);
}

bool LabHost::ipBatch(const QByteArray &commands, QString *error) {
  QString why;
  if (!checkNamespace(false, &why)) {
    if (error)
      *error = why;
    return false;
  }
  // `ip` reads the lines from stdin and stops at the first one that fails. Lines before it stay in
  // effect, so a failed batch may be half applied.
  const LabResult result = lab_command::run(
      {QStringLiteral("ip"), QStringLiteral("-n"), m_ns, QStringLiteral("-batch"), QStringLiteral("-")}, 10000,
      commands);
  if (!result.ok() && error)
    *error =
        QStringLiteral("ip -batch (%1): %2").arg(QString::fromLocal8Bit(commands), QString::fromLocal8Bit(result.err));
  return result.ok();
}

// ---- set-up, called by Lab ------------------------------------------------

bool LabHost::installBaseRules(QString *error) {
  // Empty filter chains that applyFilters() refills, and a chain after them
  // that only counts what got through.
  const QByteArray rules = "table inet tlab {\n"
                           "  chain filter_in { type filter hook input priority 0; policy accept; }\n"
                           "  chain filter_out { type filter hook output priority 0; policy accept; }\n"
                           "  chain count_out { type filter hook output priority 100; policy accept; }\n"
                           "}\n"
                           "table arp tlab {\n"
                           "  chain filter_in { type filter hook input priority 0; policy accept; }\n"
                           "  chain filter_out { type filter hook output priority 0; policy accept; }\n"
                           "}\n";
  // nft takes the whole input as one transaction: either both tables exist afterwards or neither
  // does.
  const LabResult result = nft({QStringLiteral("-f"), QStringLiteral("-")}, rules);
  if (!result.ok())
    *error = QStringLiteral("nft on %1: %2").arg(m_ns, QString::fromLocal8Bit(result.err));
  return result.ok();
}

bool LabHost::addInterface(const QString &ifname, const QString &address, QString *error) {
  QString bare = address.section(QLatin1Char('/'), 0, 0);
  QString prefixed = address.contains(QLatin1Char('/')) ? address : address + QStringLiteral("/24");
  m_addresses.insert(ifname, bare);
  m_linkUp.insert(ifname, true);
  // A new namespace starts with loopback down. `link set lo up` and the `replace` forms can be
  // repeated, so this also works for the second and later interfaces.
  QByteArray batch = "link set lo up\n"
                     "address replace " +
                     prefixed.toLatin1() + " dev " + ifname.toLatin1() +
                     "\n"
                     "link set " +
                     ifname.toLatin1() + " multicast on up\n";
  // Group traffic (239.255.255.250) leaves through eth0 unless a program
  // picks another interface.
  if (ifname == kEth0)
    batch += "route replace 224.0.0.0/4 dev eth0\n";
  if (!ipBatch(batch, error))
    return false;
  const QString counter = counterName(ifname);
  // The counter has to be declared before the rule that names it. The rule sits in count_out,
  // whose priority of 100 runs after filter_out at 0, so a dropped packet never gets here.
  const QByteArray rules = "add counter inet tlab " + counter.toLatin1() + "\n" +
                           "add rule inet tlab count_out oifname " + quoted(ifname).toLatin1() +
                           " meta l4proto { tcp, udp } counter name " + counter.toLatin1() + "\n";
  const LabResult result = nft({QStringLiteral("-f"), QStringLiteral("-")}, rules);
  if (!result.ok())
    *error = QStringLiteral("nft on %1: %2").arg(m_ns, QString::fromLocal8Bit(result.err));
  return result.ok();
}

// ---- tossly -----------------------------------------------------------------

bool LabHost::startReceiver(const QString &dir) {
  QDir().mkpath(dir);
  if (!startTossly({QStringLiteral("serve"), QStringLiteral("--json"), QStringLiteral("--dir"), dir}))
    return false;
  // On a timeout tossly is left running; the next start or the destructor stops it.
  return nextEvent("started", 20000).has_value();
}

bool LabHost::startTossly(const QStringList &arguments, const QProcessEnvironment &extraEnv) {
  // Stopping comes before clearing, because stopTossly() reads the old process's last output into
  // these same buffers. The other way round, events of the previous run would show up in the new
  // one.
  stopTossly();
  m_tossly.reset();
  m_pending.clear();
  m_errors.clear();
  m_events.clear();
  m_next = 0;
  QString why;
  if (tosslyBinary().isEmpty())
    why = QStringLiteral("TOSSLY_BIN is not set");
  else if (!checkNamespace(true, &why))
    why.prepend(QStringLiteral("refused: "));
  if (!why.isEmpty()) {
    qWarning("lab: not starting tossly on %s: %s", qPrintable(m_ns), qPrintable(why));
    return false;
  }
  m_tossly = std::make_unique<QProcess>();
  lab_command::dieWithParent(*m_tossly);
  QStringList tossly = QStringList{tosslyBinary()} + arguments;
  // `script` takes its command as one shell string, so each word is put in single quotes, and a
  // quote inside is written as '\'': it's becomes 'it'\''s'. `-e` passes on the exit code that
  // waitForTossly() and interruptTossly() report, and `stty -echo` keeps typed text out of the
  // output that is read for events.
  if (m_onTerminal) {
    QStringList quoted;
    for (QString word : std::as_const(tossly))
      quoted.append(QLatin1Char('\'') + word.replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\''));
    tossly =
        QStringList{QStringLiteral("script"), QStringLiteral("-qefc"),
                    QStringLiteral("stty -echo && exec ") + quoted.join(QLatin1Char(' ')), QStringLiteral("/dev/null")};
  }
  const QStringList command = commandIn(tossly, extraEnv);
  // With a file set, readEvents() gets nothing from stdout, so waiting for events, as
  // startReceiver() does, cannot succeed.
  if (!m_outputFile.isEmpty())
    m_tossly->setStandardOutputFile(m_outputFile);
  m_tossly->start(command.first(), command.mid(1));
  // This only proves that the outermost program, `ip`, was started. If a later layer fails, that
  // shows as an early exit and in tosslyErrors().
  if (!m_tossly->waitForStarted(5000)) {
    qWarning("lab: tossly did not start on %s: %s", qPrintable(m_ns), qPrintable(m_tossly->errorString()));
    return false;
  }
  return true;
}

bool LabHost::writeToTossly(const QByteArray &text) {
  if (!tosslyRunning())
    return false;
  const bool written = m_tossly->write(text) == text.size();
  // QProcess only buffers in write(); the wait pushes the bytes into the pipe even when no event
  // loop is running.
  return m_tossly->waitForBytesWritten(5000) && written;
}

void LabHost::stopTossly() {
  if (!tosslyRunning())
    return;
  m_tossly->kill();
  m_tossly->waitForFinished(5000);
  // Picks up what was printed before the kill. The QProcess object stays, so output and exit state
  // can still be asked for afterwards.
  readEvents();
}

void LabHost::readEvents() {
  if (!m_tossly)
    return;
  m_errors += m_tossly->readAllStandardError();
  m_pending += m_tossly->readAllStandardOutput();
  qsizetype newline;
  // Only whole lines are taken; a partial one waits in m_pending. If `{"a":1}` with its newline
  // and then `{"b"` arrive, the first becomes an event and the rest is completed by a later read.
  // Trimming also removes the carriage return a terminal adds.
  while ((newline = m_pending.indexOf('\n')) >= 0) {
    const QByteArray line = m_pending.left(newline).trimmed();
    m_pending.remove(0, newline + 1);
    if (!line.startsWith('{'))
      continue;
    try {
      m_events.append(ordered_json::parse(line.toStdString()));
    } catch (const std::exception &) {
      // not a JSON line
    }
  }
}

QByteArray LabHost::tosslyErrors() {
  readEvents();
  return m_errors;
}

// m_next is shared by all waits. Events passed over are used up: after waiting for B in the
// sequence A, B, a wait for A finds only a later A, while lastEvent() still sees the first one.
// The predicate must not call methods that read output, since `event` refers into m_events and
// appending may move it.
std::optional<ordered_json> LabHost::waitForEvent(std::function<bool(const ordered_json &)> predicate, int timeoutMs) {
  if (!m_tossly)
    return std::nullopt;
  const QDeadlineTimer deadline(timeoutMs);
  while (true) {
    // Output may already sit in QProcess's buffer after another event loop
    // ran, so look there before waiting.
    readEvents();
    while (m_next < m_events.size()) {
      const ordered_json &event = m_events.at(m_next++);
      if (predicate(event))
        return event;
    }
    // Tested after the buffer was searched, so a timeout of 0 still finds events that have already
    // arrived. QProcess notices the child's end during a wait, and the next pass then reads its
    // final output before giving up here.
    if (deadline.hasExpired() || !tosslyRunning())
      return std::nullopt;
    // The time may run out between the test above and this line; the minimum of 1 ms also keeps
    // out negative values, which QProcess takes as "wait forever".
    m_tossly->waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
  }
}

std::optional<ordered_json> LabHost::nextEvent(const char *eventName, int timeoutMs) {
  const std::string name(eventName);
  return waitForEvent(
      [&name](const ordered_json &event) {
        // Output may hold JSON without an "event" or with one that is not a string. Indexing a
        // missing key of a const object is not allowed, and get() throws on the wrong type.
        return event.is_object() && event.contains("event") && event["event"].is_string() &&
               event["event"].get<std::string>() == name;
      },
      timeoutMs);
}

std::optional<ordered_json> LabHost::lastEvent(const char *eventName) {
  if (!m_tossly)
    return std::nullopt;
  // Pull in what the pipe holds without waiting for more.
  for (int i = 0; i < 100 && tosslyRunning() && m_tossly->waitForReadyRead(0); ++i) {
  }
  readEvents();
  // Searches from the newest event backwards and leaves m_next alone, so a later nextEvent() can
  // still return the same event.
  for (auto it = m_events.crbegin(); it != m_events.crend(); ++it) {
    if (it->is_object() && it->value("event", "") == eventName)
      return *it;
  }
  return std::nullopt;
}

void LabHost::killTossly(int signal) {
  if (!tosslyRunning())
    return;
  ::kill(static_cast<pid_t>(m_tossly->processId()), signal);
  // Other signals may leave tossly alive, SIGSTOP for one, and waiting would then cost the full 5
  // seconds.
  if (signal == SIGKILL)
    m_tossly->waitForFinished(5000);
  readEvents();
}

int LabHost::waitForTossly(int timeoutMs) {
  if (!m_tossly)
    return -1;
  // Read as it goes, so that a full pipe does not hold tossly up.
  const QDeadlineTimer deadline(timeoutMs);
  while (tosslyRunning() && !deadline.hasExpired()) {
    // Waits in slices of at most 100 ms and reads between them. With 250 ms left the slices are
    // about 100, 100 and 50 ms.
    m_tossly->waitForFinished(static_cast<int>(qMin<qint64>(100, qMax<qint64>(1, deadline.remainingTime()))));
    readEvents();
  }
  readEvents();
  if (tosslyRunning())
    return -1;
  return m_tossly->exitStatus() == QProcess::NormalExit ? m_tossly->exitCode() : -1;
}

int LabHost::interruptTossly(int timeoutMs) {
  if (!m_tossly)
    return -1;
  // If tossly has already ended, no signal is sent and the exit code it left is returned.
  if (tosslyRunning()) {
    ::kill(static_cast<pid_t>(m_tossly->processId()), SIGINT);
    if (!m_tossly->waitForFinished(timeoutMs)) {
      stopTossly();
      return -1;
    }
  }
  readEvents();
  return m_tossly->exitStatus() == QProcess::NormalExit ? m_tossly->exitCode() : -1;
}

QByteArray LabHost::log() const {
  QFile file(temp() + QStringLiteral("/log/log.txt"));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// ---- network faults -----------------------------------------------------------

bool LabHost::applyFilters() {
  // Rebuilt as a whole each time, in one nft transaction.
  QByteArray rules = "flush chain inet tlab filter_in\n"
                     "flush chain inet tlab filter_out\n"
                     "flush chain arp tlab filter_in\n"
                     "flush chain arp tlab filter_out\n";
  // Faults can overlap. The rules come from all three sets, so ending dropMulticast() on eth0
  // leaves a dropAll() on eth0 in force. ARP needs rules in its own table, because the inet family
  // sees only IPv4 and IPv6.
  for (const QString &ifname : m_silenced) {
    const QByteArray name = quoted(ifname).toLatin1();
    for (const char *family : {"inet", "arp"}) {
      rules += QByteArray("add rule ") + family + " tlab filter_in iifname " + name + " drop\n";
      rules += QByteArray("add rule ") + family + " tlab filter_out oifname " + name + " drop\n";
    }
  }
  for (const QString &ifname : m_multicastOff) {
    const QByteArray name = quoted(ifname).toLatin1();
    rules += "add rule inet tlab filter_in iifname " + name + " ip daddr 224.0.0.0/4 drop\n";
    rules += "add rule inet tlab filter_out oifname " + name + " ip daddr 224.0.0.0/4 drop\n";
  }
  for (const quint16 port : m_blockedPorts) {
    const QByteArray number = QByteArray::number(port);
    // Both directions of a connection have to match: for port 5000, packets to the listener carry
    // it as destination and the answers carry it as source.
    for (const char *direction : {"sport", "dport"}) {
      rules += QByteArray("add rule inet tlab filter_in iifname != \"lo\" tcp ") + direction + " " + number + " drop\n";
      rules +=
          QByteArray("add rule inet tlab filter_out oifname != \"lo\" tcp ") + direction + " " + number + " drop\n";
    }
  }
  // Flushes and new rules take effect together, so no packet slips through between them. If nft
  // fails, the old rules stay while the sets already hold the new wish, which the next successful
  // call applies.
  const LabResult result = nft({QStringLiteral("-f"), QStringLiteral("-")}, rules);
  if (!result.ok())
    qWarning("lab: nft on %s failed: %s", qPrintable(m_ns), result.err.constData());
  return result.ok();
}

bool LabHost::dropMulticast(bool drop, const QString &ifname) {
  if (drop)
    m_multicastOff.insert(ifname);
  else
    m_multicastOff.remove(ifname);
  return applyFilters();
}

bool LabHost::dropAll(bool drop, const QString &ifname) {
  if (drop)
    m_silenced.insert(ifname);
  else
    m_silenced.remove(ifname);
  return applyFilters();
}

bool LabHost::dropTcpPort(quint16 port, bool drop) {
  if (drop)
    m_blockedPorts.insert(port);
  else
    m_blockedPorts.remove(port);
  return applyFilters();
}

bool LabHost::setLinkUp(bool up, const QString &ifname) {
  QByteArray batch = "link set " + ifname.toLatin1() + (up ? " up\n" : " down\n");
  // Only eth0 carries the multicast route, as in addInterface().
  if (up && ifname == kEth0)
    batch += "route replace 224.0.0.0/4 dev eth0\n";
  QString error;
  if (!ipBatch(batch, &error)) {
    qWarning("lab: %s", qPrintable(error));
    return false;
  }
  // Recorded only after success, because setAddress() relies on it to decide whether a route can
  // be added.
  m_linkUp.insert(ifname, up);
  return true;
}

bool LabHost::setAddress(const QString &address) {
  const QString prefixed = address.contains(QLatin1Char('/')) ? address : address + QStringLiteral("/24");
  // Flushing first leaves the new address as the only one. Routes that hung on the old address can
  // go with it, hence the multicast route is set again below.
  QByteArray batch = "address flush dev eth0\n"
                     "address add " +
                     prefixed.toLatin1() + " dev eth0\n";
  // A route needs its device up; setLinkUp(true) adds it back otherwise.
  if (m_linkUp.value(kEth0))
    batch += "route replace 224.0.0.0/4 dev eth0\n";
  QString error;
  if (!ipBatch(batch, &error)) {
    qWarning("lab: %s", qPrintable(error));
    return false;
  }
  m_addresses.insert(kEth0, address.section(QLatin1Char('/'), 0, 0));
  return true;
}

// Gives 0 both when nothing was sent and when the counter could not be read; only the warning
// tells the two apart.
quint64 LabHost::sentPacketsOn(const QString &ifname) {
  const LabResult result = nft({QStringLiteral("-j"), QStringLiteral("list"), QStringLiteral("counter"),
                                QStringLiteral("inet"), QStringLiteral("tlab"), counterName(ifname)});
  if (!result.ok()) {
    qWarning("lab: no packet counter for %s on %s: %s", qPrintable(ifname), qPrintable(m_ns), result.err.constData());
    return 0;
  }
  try {
    const ordered_json answer = ordered_json::parse(result.out.toStdString());
    // The array also holds entries of other kinds, such as nft's own "metainfo", so the first one
    // with a "counter" is taken.
    for (const auto &item : answer.at("nftables")) {
      if (item.contains("counter"))
        return item["counter"].value("packets", quint64(0));
    }
  } catch (const std::exception &e) {
    qWarning("lab: cannot read nft's counter: %s", e.what());
  }
  return 0;
}

QByteArray LabHost::ruleset() { return nft({QStringLiteral("list"), QStringLiteral("ruleset")}).out; }
