/*
 * Runs one subnet sweep between init and dispose and turns each reported peer into two signals,
 * first found with its certificateSha256, then clients with the device alone.
 */
#include "ssdp/discovery.h"

#include "utils/logger.h"

Discovery::Discovery(Device local, LoopDiscoveryTimings timings, QObject *parent)
    : QObject(parent), m_local(std::move(local)), m_timings(timings) {}

Discovery::~Discovery() = default;

QCoro::Task<> Discovery::init() {
  logger.info(QStringLiteral("discovery init"));
  m_loop = std::make_unique<LoopDiscovery>(
      m_local, LoopDiscovery::ProvenCallback([this](const Device &device, const QByteArray &certificateSha256) {
        const Device found = device.copyWith({.cacheControl = kCacheControl});
        Q_EMIT this->found(found, certificateSha256);
        Q_EMIT clients(found);
      }),
      m_timings);
  m_loop->start();
  co_return;
}

QCoro::Task<> Discovery::dispose() {
  // Without a loop, before init or on a second call, this only logs.
  if (m_loop)
    m_loop->dispose();
  m_loop.reset();
  logger.info(QStringLiteral("discovery dispose"));
  co_return;
}
