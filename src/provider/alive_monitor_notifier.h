#pragma once

#include "model/device.h"
#include "ssdp/alive_monitor.h"
#include "ssdp/alive_monitor_server.h"

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <deque>
#include <memory>

class HttpClient;
class SSDPNotifier;

// Bounds on the links (the defaults are the class's constants); tests make
// them small.
struct AliveMonitorLimits {
  int maxConnecting = 32;
  int maxLinks = 256;
  std::chrono::milliseconds connectTimeout = AliveMonitor::kConnectTimeout;
  // How long a departed peer's address stays suspect (see kDepartureMemory).
  std::chrono::milliseconds departureMemory{16000};
};

// Keeps one presence link to every peer with a confirmed address, following
// the registry, and takes a peer off the registry as soon as its link ends
// and it no longer answers a ping. Announcements alone would take 16 s.
class AliveMonitorNotifier final : public QObject {
  Q_OBJECT
public:
  // Confirmed address -> its link. Entries sharing an address share a link.
  using Monitors = QMap<QString, std::shared_ptr<AliveMonitor>>;

  // Connection attempts under way at once.
  static constexpr int kMaxConnecting = 32;
  // Links open and being made, in all.
  static constexpr int kMaxLinks = 256;
  // News of a peer sent just before it went (an announcement still being
  // merged, a request its last moments sent) can list it again after its
  // departure, and nothing then ends a link that never forms. For as long
  // as such news stays valid (16 s), a failed link to an address that just
  // departed asks the peer again instead of leaving it listed.
  static constexpr std::chrono::milliseconds kDepartureMemory{16000};

  AliveMonitorNotifier(SSDPNotifier &registry, HttpClient &probeClient, quint16 port = AliveMonitorServer::kDefaultPort,
                       QObject *parent = nullptr, AliveMonitorLimits limits = {});
  ~AliveMonitorNotifier() override;

  const Monitors &state() const { return m_state; }
  // Addresses whose first connection attempt is still under way.
  QList<QString> connecting() const { return m_connecting.keys(); }
  // Addresses waiting for a free place to connect, in turn.
  int waiting() const { return int(m_waiting.size()); }

  // Links to `address` unless a link exists or is being made already; beyond
  // the limits the address waits its turn.
  QCoro::Task<> monitor(QString address);
  // Stops the link to `address`, or the attempt to make one.
  void removeMonitor(const QString &address);
  // A link ended: the peer is taken off the registry unless it still answers.
  QCoro::Task<> onTargetLeave(QString address);
  // True when the peer is gone: its ping route answers anything but 200, or nothing.
  QCoro::Task<bool> _checkDeviceOnline(Device device);
  // Stops every link and every attempt to make one.
  void dispose();

Q_SIGNALS:
  void changed();

private:
  void onRegistryChanged(const QList<Device> &devices);
  void publish(Monitors monitors);
  bool hasRoom() const;
  void pumpWaiting();
  // Asks the peer listed at `address` whether it is there; drops it (and
  // remembers the departure) when not. True only when a listed peer answered.
  QCoro::Task<bool> confirmOrDrop(QString address);
  bool departedRecently(const QString &address);

  SSDPNotifier &m_registry;
  HttpClient &m_probeClient;
  quint16 m_port;
  AliveMonitorLimits m_limits;
  Monitors m_state;
  QHash<QString, std::shared_ptr<AliveMonitor>> m_connecting;
  QList<Device> m_previous;
  // How many registry entries have each confirmed address.
  QHash<QString, int> m_wanted;
  QSet<QString> m_waitingSet;
  std::deque<QString> m_waiting;
  // Addresses whose peer was found gone, until the memory runs out.
  QHash<QString, QDeadlineTimer> m_departed;
};
