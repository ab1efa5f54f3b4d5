#pragma once

#include "model/device.h"

#include <QCoroTask>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class HttpClient;

struct LoopDiscoveryTimings {
  std::chrono::milliseconds sweepInterval{10000};
  // Peers are always probed on the default server port, whatever theirs is.
  quint16 probePort = 12100;
  // Probes of one sweep in flight at once; the rest wait their turn. Half a
  // /24: a sweep of one block ends within two connect time-outs, well before
  // the next, and several blocks take turns instead of multiplying sockets.
  int maxConcurrentProbes = 128;
};

// Finds peers that multicast misses: every sweep posts the local device to
// the device route of every other address of each local /24 block.
class LoopDiscovery final : public QObject {
  Q_OBJECT
public:
  using Callback = std::function<void(const Device &)>;
  // Also given the SHA-256 of the certificate the peer's server presented.
  using ProvenCallback = std::function<void(const Device &, const QByteArray &)>;

  LoopDiscovery(Device local, Callback onFound, LoopDiscoveryTimings timings = {}, QObject *parent = nullptr);
  LoopDiscovery(Device local, ProvenCallback onFound, LoopDiscoveryTimings timings = {}, QObject *parent = nullptr);
  ~LoopDiscovery() override;

  void start();
  void dispose();

  // The local address through which the first probed peer answered; shared
  // by every sweep of the process and surviving their replacement. While set,
  // only its /24 block is swept.
  static std::optional<QString> localRealIp();
  static void setLocalRealIp(std::optional<QString> address);

  // The addresses one sweep probes: every address of each base address's
  // /24 block except the base itself.
  static QStringList sweepTargets(const QStringList &baseAddresses);
  // The same, in the order they are probed: the blocks take turns, each in
  // rising order, so that a slow block does not hold back the others.
  static QStringList sweepOrder(const QStringList &baseAddresses);

  // Probes of the current sweep in flight, and still waiting.
  int probesInFlight() const { return m_inFlight; }
  int probesWaiting() const { return int(m_waiting.size()); }
  // The addresses of this sweep not probed yet, in the order they will be.
  QStringList pendingProbes() const { return m_waiting.mid(m_nextProbe); }

private:
  void _checkLocalRealIp();
  void sweep();
  void startProbes();
  QCoro::Task<> _discovery(QString candidate);

  Device m_local;
  ProvenCallback m_onFound;
  LoopDiscoveryTimings m_timings;
  std::unique_ptr<HttpClient> m_client;
  QTimer m_timer;
  QStringList m_waiting;
  qsizetype m_nextProbe = 0;
  int m_inFlight = 0;
  // Bumped by every sweep: probes of an earlier one free no place in it.
  quint64 m_sweep = 0;
};
