/*
 * Moves the test process into a lab host's network namespace and then examines its window from two
 * sides: inside, through the accessibility interfaces of its items, and outside, through a helper
 * process that asks the accessibility bus. enterLab runs the first part in order: check that a lab
 * is possible, build it, enter the first host's namespace. That has to happen while the process
 * still has one thread. The item searches walk the tree of visible items and skip a hidden item
 * with everything under it.
 */
#include "support/ui/ui_lab.h"

#include "support/lab.h"
#include "support/lab_command.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QPoint>
#include <QProcess>
#include <QQuickItem>
#include <QStringList>
#include <QTimer>
#include <QtQuickTest/quicktest.h>

#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ui_lab {

namespace {

QString namespacePath(const QString &ns) { return QString::fromLatin1(lab_command::kNetnsDir) + QLatin1Char('/') + ns; }

// A namespace is identified by the device and inode of its file, so two different paths can be
// compared this way. If either file cannot be read the answer is false, which callers take as
// being outside the namespace.
bool sameInode(const QByteArray &a, const QByteArray &b) {
  struct stat first = {};
  struct stat second = {};
  return ::stat(a.constData(), &first) == 0 && ::stat(b.constData(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

QStringList threadIds() { return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot); }

QAccessibleInterface *interfaceOf(QQuickItem *item) {
  return item ? QAccessible::queryAccessibleInterface(item) : nullptr;
}

// Adds a parent before its children. An item without an accessibility interface is not a match,
// but its children are still searched.
void collect(QQuickItem *item, QAccessible::Role role, const QString &name, QList<QQuickItem *> &found) {
  if (!item || !item->isVisible())
    return;
  if (QAccessibleInterface *iface = interfaceOf(item)) {
    if (iface->role() == role && iface->text(QAccessible::Name) == name)
      found.append(item);
  }
  for (QQuickItem *child : item->childItems())
    collect(child, role, name, found);
}

void describe(QQuickItem *item, QStringList &lines) {
  if (!item || !item->isVisible())
    return;
  if (QAccessibleInterface *iface = interfaceOf(item); iface && !iface->text(QAccessible::Name).isEmpty())
    lines.append(QStringLiteral("%1 \"%2\"").arg(int(iface->role())).arg(iface->text(QAccessible::Name)));
  for (QQuickItem *child : item->childItems())
    describe(child, lines);
}

} // namespace

QString namedItems(QQuickItem *root) {
  QStringList lines;
  describe(root, lines);
  return lines.join(QStringLiteral("; "));
}

bool enterNamespace(const QString &ns, const QString &labAddress, QString *why) {
  QString reason;
  // The name is checked before anything is opened, so a namespace that does not belong to a lab is
  // never entered.
  if (!lab_command::isLabNamespace(ns, &reason)) {
    *why = reason;
    return false;
  }
  // setns moves only the calling thread: one started before would stay
  // outside and could reach the machine's network.
  if (const QStringList threads = threadIds(); threads.size() != 1) {
    *why = QStringLiteral("the process already runs %1 threads").arg(threads.size());
    return false;
  }
  const QByteArray path = namespacePath(ns).toLocal8Bit();
  const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = QStringLiteral("cannot open %1").arg(QString::fromLocal8Bit(path));
    return false;
  }
  // CLONE_NEWNET makes the call fail if the file is another kind of namespace. The thread stays
  // inside after the descriptor is closed.
  const int entered = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  // Compares with what the kernel reports for this process instead of relying on the return value
  // alone.
  if (entered != 0 || !sameInode("/proc/self/ns/net", path)) {
    *why = QStringLiteral("setns into %1 failed").arg(ns);
    return false;
  }
  QStringList seen;
  bool onlyLab = true;
  for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
    seen.append(address.toString());
    if (!address.isLoopback() && address != QHostAddress(labAddress))
      onlyLab = false;
  }
  qInfo("In namespace %s; addresses: %s", qPrintable(ns), qPrintable(seen.join(QStringLiteral(", "))));
  // The lab address must also be present, since a namespace with loopback alone would pass the
  // loop. It is compared as text, so labAddress has to be written as QHostAddress prints it.
  if (!onlyLab || !seen.contains(labAddress)) {
    *why = QStringLiteral("namespace %1 shows addresses %2, expected only loopback and %3")
               .arg(ns, seen.join(QStringLiteral(", ")), labAddress);
    return false;
  }
  return true;
}

// Meant for after Qt has started its threads: enterNamespace checks only the moment of entry, this
// checks each thread that exists now.
bool allThreadsIn(const QString &ns, QString *why) {
  const QByteArray path = namespacePath(ns).toLocal8Bit();
  QStringList outside;
  for (const QString &tid : threadIds()) {
    const QByteArray threadNs = QStringLiteral("/proc/self/task/%1/ns/net").arg(tid).toLocal8Bit();
    // A thread that ended meanwhile has nothing to check.
    if (QFile::exists(QString::fromLocal8Bit(threadNs)) && !sameInode(threadNs, path))
      outside.append(tid);
  }
  if (!outside.isEmpty())
    *why = QStringLiteral("threads outside %1: %2").arg(ns, outside.join(QStringLiteral(", ")));
  return outside.isEmpty();
}

// Runs the probe script with the bus address and reads one JSON object per output line.
QList<BusNode> busTree(QString *why) {
  const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
  if (address.isEmpty()) {
    *why = QStringLiteral("no session bus: run the test through with_a11y_bus.sh");
    return {};
  }
  QProcess probe;
  // Debian's own Python, which has the D-Bus module.
  probe.start(QStringLiteral("/usr/bin/python3"), {QString::fromUtf8(TOSSLY_ATSPI_TREE), address});
  // Not waitForFinished: the window must keep answering the probe's questions.
  QEventLoop loop;
  QObject::connect(&probe, &QProcess::finished, &loop, &QEventLoop::quit);
  QObject::connect(&probe, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
  // The loop is the timer's context, so a timer still pending when this function returns dies with
  // it.
  QTimer::singleShot(60000, &loop, &QEventLoop::quit);
  // A start that failed at once may have sent its signal before the connections above existed;
  // entering the loop then would wait out the full 60 s.
  if (probe.state() != QProcess::NotRunning)
    loop.exec();
  if (probe.state() != QProcess::NotRunning) {
    // Killed and waited for, so that the QProcess is not destroyed while its program runs.
    probe.kill();
    probe.waitForFinished();
    *why = QStringLiteral("the accessibility bus probe took over 60 s");
    return {};
  }
  // Only the end of stderr is kept, because a Python traceback names the error last.
  if (probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
    *why = QStringLiteral("the accessibility bus probe failed: %1")
               .arg(QString::fromLocal8Bit(probe.readAllStandardError()).right(2000));
    return {};
  }
  QList<BusNode> nodes;
  for (const QByteArray &line : probe.readAllStandardOutput().split('\n')) {
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    // Blank lines, such as the piece after the final newline, and lines that are not JSON objects
    // end up here.
    if (o.isEmpty())
      continue;
    BusNode node;
    node.name = o.value(QStringLiteral("name")).toString();
    node.role = o.value(QStringLiteral("role")).toInt();
    // Read as x, y, width and height: [10, 20, 300, 40] is a 300 by 40 rectangle at (10, 20). Any
    // other length leaves the rectangle empty.
    if (const QJsonArray e = o.value(QStringLiteral("extents")).toArray(); e.size() == 4)
      node.extents = QRect(e[0].toInt(), e[1].toInt(), e[2].toInt(), e[3].toInt());
    node.focused = o.value(QStringLiteral("focused")).toBool();
    nodes.append(node);
  }
  if (nodes.isEmpty())
    *why = QStringLiteral("the accessibility bus shows no named node of the window: %1")
               .arg(QString::fromLocal8Bit(probe.readAllStandardError()).right(2000));
  return nodes;
}

QString accessibleName(QQuickItem *item) {
  QAccessibleInterface *iface = interfaceOf(item);
  return iface ? iface->text(QAccessible::Name) : QString();
}

QString accessibleDescription(QQuickItem *item) {
  QAccessibleInterface *iface = interfaceOf(item);
  return iface ? iface->text(QAccessible::Description) : QString();
}

QAccessible::Role accessibleRole(QQuickItem *item) {
  QAccessibleInterface *iface = interfaceOf(item);
  return iface ? iface->role() : QAccessible::NoRole;
}

QList<QQuickItem *> itemsNamed(QQuickItem *root, QAccessible::Role role, const QString &name) {
  QList<QQuickItem *> found;
  collect(root, role, name, found);
  return found;
}

// Two matches count as none, so a test cannot act on the wrong one by accident; itemsNamed shows
// them all.
QQuickItem *itemNamed(QQuickItem *root, QAccessible::Role role, const QString &name) {
  const QList<QQuickItem *> found = itemsNamed(root, role, name);
  return found.size() == 1 ? found.first() : nullptr;
}

// Walks up to the root, because a pending layout in any ancestor can still move the item.
bool placed(QQuickItem *item) {
  for (QQuickItem *it = item; it; it = it->parentItem()) {
    if (QQuickTest::qIsPolishScheduled(it))
      return false;
  }
  return true;
}

// The wait keeps handling events, which lets the window do its layout. After 10 s it only warns
// and returns the centre as it stands.
QPoint centreOf(QQuickItem *item) {
  if (!QTest::qWaitFor([item] { return placed(item); }, 10000))
    qWarning("ui_lab: %s is still waiting for its layout", item->metaObject()->className());
  // mapToScene adds the positions of all parents: a 100 by 40 item whose corner is at (20, 10) in
  // the scene gives (70, 30).
  return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

// The caller has to keep the returned lab for as long as the test runs. If entering fails, the lab
// already built is destroyed on return.
std::unique_ptr<Lab> enterLab(int hosts) {
  QString why;
  if (!Lab::available(&why)) {
    std::fprintf(stderr, "FAIL: the window test needs a lab of network namespaces: %s\n", qPrintable(why));
    return nullptr;
  }
  auto lab = std::make_unique<Lab>(hosts);
  if (!lab->ok()) {
    std::fprintf(stderr, "FAIL: no lab: %s\n", qPrintable(lab->error()));
    return nullptr;
  }
  // From here on this process acts as host 0; the other hosts are left for the test to use.
  if (!enterNamespace(lab->host(0).ns(), lab->host(0).address(), &why)) {
    std::fprintf(stderr, "FAIL: %s\n", qPrintable(why));
    return nullptr;
  }
  return lab;
}

} // namespace ui_lab
