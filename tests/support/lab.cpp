/*
 * Builds a small network out of Linux namespaces by running ip commands, joining each host to a
 * bridge through a veth pair. The constructor first clears leftovers of dead processes, then
 * builds; a failure is kept as an error text instead of being thrown, so callers check ok() before
 * using hosts. The process id in each namespace name ties it to its owner, which both the stale
 * cleanup and the destructor rely on. A second bridge is added only when a test asks for one.
 */
#include "support/lab.h"

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <unistd.h>

namespace {

QString ownPrefix() { return QString::fromLatin1(lab_command::kPrefix) + QString::number(::getpid()); }

// Quiet interfaces: no IPv6 router solicitations or MLD reports on the lab
// network, so packet counts only show what programs send. Only affects
// interfaces made afterwards; a kernel without IPv6 just skips it.
void disableIpv6ForNewInterfaces(const QString &ns) {
  // The shell is there for the redirection, as ip netns exec starts a program directly. The result
  // is ignored on purpose, so a failure here does not stop the build.
  lab_command::run({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), ns, QStringLiteral("sh"),
                    QStringLiteral("-c"),
                    QStringLiteral("echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6 2>/dev/null")});
}

// "link set %1 up" with %1.. filled in, as ip's arguments.
QStringList words(const char *pattern, const QStringList &fill = {}) {
  // Values go in before the split, so one containing a space would turn into several arguments.
  // "link set %1 up" with h1 becomes link, set, h1, up.
  QString text = QString::fromLatin1(pattern);
  for (const QString &value : fill)
    text = text.arg(value);
  return text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace

bool Lab::available(QString *why) {
  // Worked out once per process and then reused, so a failed check stays failed even if the cause
  // is removed while the tests run.
  static const QString reason = [] {
    if (::geteuid() != 0)
      return QStringLiteral("needs root");
    if (!lab_command::run({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("list")}).ok())
      return QStringLiteral("`ip netns` is not usable");
    if (!lab_command::run({QStringLiteral("nft"), QStringLiteral("--version")}).ok())
      return QStringLiteral("nft is not installed");
    // The name fits the pattern removeStaleLabs() looks for, so a probe left by a process that
    // died here is cleaned up by a later lab.
    const QString probe = ownPrefix() + QStringLiteral("-probe");
    if (!lab_command::run({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("add"), probe}).ok())
      return QStringLiteral("cannot create a network namespace");
    // Being installed is not enough: nft must also be able to read the rules inside a namespace,
    // where the hosts will use it.
    const bool nftWorks =
        lab_command::run({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), probe,
                          QStringLiteral("nft"), QStringLiteral("list"), QStringLiteral("ruleset")})
            .ok();
    lab_command::removeNamespace(probe);
    return nftWorks ? QString() : QStringLiteral("nft does not work in a network namespace");
  }();
  if (why)
    *why = reason;
  return reason.isEmpty();
}

void Lab::removeStaleLabs() {
  static const QRegularExpression labName(QStringLiteral("^%1(\\d+)-").arg(QLatin1String(lab_command::kPrefix)));
  for (const QString &ns : lab_command::namespaces()) {
    const QRegularExpressionMatch match = labName.match(ns);
    if (!match.hasMatch())
      continue;
    const QString pid = match.captured(1);
    // Namespaces of this process are kept because another Lab in it may be in use. If a dead
    // owner's process id has been taken by a new process, its namespaces stay until that process
    // ends too.
    if (pid.toLongLong() != ::getpid() && !QFile::exists(QStringLiteral("/proc/") + pid))
      lab_command::removeNamespace(ns);
  }
}

Lab::Lab(int hosts) {
  // Tells apart several labs in one process, since they share the same process id prefix.
  static std::atomic<int> labsMade{0};
  m_name = ownPrefix() + QLatin1Char('-') + QString::number(labsMade++);
  removeStaleLabs();
  if (!build(hosts))
    qWarning("lab: %s", qPrintable(m_error));
}

Lab::~Lab() {
  // Hosts go before their namespaces, so their processes are stopped while the network they run in
  // still exists.
  m_hosts.clear(); // stops each host's tossly
  removeNamespaces();
}

LabHost &Lab::host(int index) {
  Q_ASSERT(index >= 0 && index < size());
  return *m_hosts.at(static_cast<size_t>(index));
}

bool Lab::ipIn(const QString &ns, const QStringList &arguments, QString *error) {
  // Keeps ip from changing a namespace that is not a lab's. The error pointer is written without a
  // null check, so callers must pass a real one.
  if (!lab_command::isLabNamespace(ns, error))
    return false;
  const LabResult result = lab_command::run(QStringList{QStringLiteral("ip"), QStringLiteral("-n"), ns} + arguments);
  if (!result.ok())
    *error = QStringLiteral("ip -n %1 %2: %3")
                 .arg(ns, arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(result.err.trimmed()));
  return result.ok();
}

bool Lab::build(int hosts) {
  if (hosts < 1 || hosts > 200) {
    m_error = QStringLiteral("a lab has 1 to 200 hosts, not %1").arg(hosts);
    return false;
  }
  QString why;
  if (!available(&why)) {
    m_error = why;
    return false;
  }
  if (!m_root.isValid()) {
    m_error = QStringLiteral("no temporary folder: %1").arg(m_root.errorString());
    return false;
  }
  // IPv6 is switched off as soon as the namespace exists, because the setting affects only
  // interfaces created later.
  auto addNamespace = [this](const QString &ns) {
    const LabResult result =
        lab_command::run({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("add"), ns});
    if (!result.ok())
      m_error = QStringLiteral("ip netns add %1: %2").arg(ns, QString::fromLocal8Bit(result.err.trimmed()));
    else
      disableIpv6ForNewInterfaces(ns);
    return result.ok();
  };

  // Every link is made inside the bridge's namespace and one end handed
  // straight to a host: nothing ever appears in this process's namespace.
  const QString bridge = bridgeNamespace();
  // With snooping off the bridge floods multicast to all ports instead of only those where it has
  // seen a group joined.
  if (!addNamespace(bridge) || !ipIn(bridge, words("link add br0 type bridge mcast_snooping 0"), &m_error) ||
      !ipIn(bridge, words("link set br0 up"), &m_error))
    return false;

  // Names count from 1 but host() counts from 0: host(0) is h1 at 10.77.0.11.
  for (int i = 1; i <= hosts; ++i) {
    const QString ns = m_name + QStringLiteral("-h") + QString::number(i);
    const QString port = QStringLiteral("h") + QString::number(i);
    if (!addNamespace(ns))
      return false;
    m_hosts.push_back(std::unique_ptr<LabHost>(new LabHost(ns, m_root.path() + QLatin1Char('/') + port)));
    LabHost &host = *m_hosts.back();
    // The order matters: the veth pair must exist before its bridge end can be attached, and the
    // base rules are installed before eth0 is given its address.
    if (!ipIn(bridge, words("link add %1 type veth peer name eth0 netns %2", {port, ns}), &m_error) ||
        !ipIn(bridge, words("link set %1 master br0 up", {port}), &m_error) || !host.installBaseRules(&m_error) ||
        !host.addInterface(QStringLiteral("eth0"), QStringLiteral("10.77.0.%1/24").arg(10 + i), &m_error))
      return false;
  }
  return true;
}

bool Lab::addSecondNetwork(int hostIndex, const QString &ifname, const QString &address) {
  // Failures in this method are logged and returned but not stored in m_error, so ok() still
  // describes only the original build.
  if (hostIndex < 0 || hostIndex >= size()) {
    qWarning("lab: no host %d", hostIndex);
    return false;
  }
  const QString bridge = bridgeNamespace();
  QString error;
  if (!m_secondBridge) {
    if (!ipIn(bridge, words("link add br1 type bridge mcast_snooping 0"), &error) ||
        !ipIn(bridge, words("link set br1 up"), &error)) {
      qWarning("lab: %s", qPrintable(error));
      return false;
    }
    m_secondBridge = true;
  }
  LabHost &target = host(hostIndex);
  // Counted up even when the steps below fail, so a port name is not tried twice. The x prefix
  // keeps these apart from the h ports of the first bridge.
  const QString port = QStringLiteral("x") + QString::number(++m_extraPorts);
  const bool made =
      ipIn(bridge, words("link add %1 type veth peer name %2 netns %3", {port, ifname, target.ns()}), &error) &&
      ipIn(bridge, words("link set %1 master br1 up", {port}), &error) && target.addInterface(ifname, address, &error);
  if (!made)
    qWarning("lab: %s", qPrintable(error));
  return made;
}

void Lab::removeNamespaces() {
  QStringList mine;
  for (const QString &ns : lab_command::namespaces()) {
    // The trailing dash keeps lab 1 from also matching the namespaces of lab 10. Going by name
    // also catches what a half-finished build left behind.
    if (ns.startsWith(m_name + QLatin1Char('-')))
      mine.append(ns);
  }
  // Hosts first, the bridge last.
  std::stable_partition(mine.begin(), mine.end(),
                        [](const QString &ns) { return !ns.endsWith(QStringLiteral("-br")); });
  for (const QString &ns : mine)
    lab_command::removeNamespace(ns);
}
