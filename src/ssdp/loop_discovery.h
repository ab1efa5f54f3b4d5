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
};

// Finds peers that multicast misses: every sweep posts the local device to
// the device route of every other address of each local /24 block.
class LoopDiscovery final : public QObject {
  Q_OBJECT
public:
  using Callback = std::function<void(const Device &)>;

  LoopDiscovery(Device local, Callback onFound, LoopDiscoveryTimings timings = {}, QObject *parent = nullptr);
  ~LoopDiscovery() override;

  void start();
  void dispose();

  // The local address through which the first probed peer answered; shared
  // by every sweep of the process and surviving their replacement. While set,
  // only its /24 block is swept.
  static std::optional<QString> localRealIp();
  static void setLocalRealIp(std::optional<QString> address);

  // The addresses one sweep probes, in order: every address of each base
  // address's /24 block except the base itself.
  static QStringList sweepTargets(const QStringList &baseAddresses);

private:
  void _checkLocalRealIp();
  void sweep();
  QCoro::Task<> _discovery(QString candidate);

  Device m_local;
  Callback m_onFound;
  LoopDiscoveryTimings m_timings;
  std::unique_ptr<HttpClient> m_client;
  QTimer m_timer;
};
