#pragma once

#include "support/lab_host.h"

#include <QTemporaryDir>

#include <memory>
#include <vector>

// A small LAN made of network namespaces, for running tossly instances
// against each other: hosts h1..hN (LabHost), each with eth0 at
// 10.77.0.(10+i)/24 on a bridge that floods multicast to every port. The
// bridge sits in a namespace of its own, so nothing reaches the machine's
// network. Needs root. Namespaces are called tlab<PID>-<n>-br / -h<i>; the
// destructor removes them with every process inside, and a later Lab (or
// `tests/lab/lab.sh clean`) removes those left by a process that died.
//
//   Lab lab(2);
//   QVERIFY2(lab.ok(), qPrintable(lab.error()));
//   lab.host(0).startTossly({"serve", "--json"});
class Lab final {
public:
  // Root, `ip netns` and nft usable; otherwise `why` says what is missing.
  static bool available(QString *why = nullptr);
  // Removes the lab namespaces of processes that no longer run.
  static void removeStaleLabs();

  explicit Lab(int hosts);
  ~Lab();
  Lab(const Lab &) = delete;
  Lab &operator=(const Lab &) = delete;

  // False when the lab could not be built; error() says why.
  bool ok() const { return m_error.isEmpty(); }
  QString error() const { return m_error; }
  // "tlab<PID>-<n>", the start of every namespace name of this lab.
  QString name() const { return m_name; }
  QString bridgeNamespace() const { return m_name + QStringLiteral("-br"); }

  LabHost &host(int index); // 0-based
  int size() const { return static_cast<int>(m_hosts.size()); }

  // Gives host `hostIndex` another interface `ifname` with `address` (e.g.
  // "10.78.0.1/24") on a second bridge, shared by every host given one.
  bool addSecondNetwork(int hostIndex, const QString &ifname, const QString &address);

private:
  bool build(int hosts);
  bool ipIn(const QString &ns, const QStringList &arguments, QString *error);
  void removeNamespaces();

  QString m_name;
  QString m_error;
  QTemporaryDir m_root;
  std::vector<std::unique_ptr<LabHost>> m_hosts;
  bool m_secondBridge = false;
  int m_extraPorts = 0;
};
