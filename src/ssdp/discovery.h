#pragma once

#include "model/device.h"
#include "ssdp/loop_discovery.h"

#include <QCoroTask>
#include <QObject>

#include <memory>

// Owns one subnet sweep and publishes every peer it finds.
class Discovery final : public QObject {
  Q_OBJECT
public:
  static constexpr qint64 kCacheControl = 15;

  explicit Discovery(Device local, LoopDiscoveryTimings timings = {}, QObject *parent = nullptr);
  ~Discovery() override;

  QCoro::Task<> init();
  QCoro::Task<> dispose();

Q_SIGNALS:
  // The device stream.
  void clients(const Device &device);
  // The same peer, with the certificate its server presented when it answered.
  void found(const Device &device, const QByteArray &certificateSha256);

private:
  Device m_local;
  LoopDiscoveryTimings m_timings;
  std::unique_ptr<LoopDiscovery> m_loop;
};
