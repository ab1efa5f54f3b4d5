#include "provider/app_context.h"

#include "platform/platform.h"

AppContext::AppContext(Platform &platform, QObject *parent)
    : QObject(parent), m_platform(platform), m_global(platform), m_deviceInfo(m_global) {
  m_ssdp = std::make_unique<SSDPNotifier>(m_deviceInfo, probeClient(),
                                          SSDPNotifierOptions{.platform = &m_platform, .sleep = &m_sleep});
  m_server = std::make_unique<ServerNotifier>(m_deviceInfo, *m_ssdp);
  m_networkInfo = std::make_unique<NetworkInfoNotifier>(m_global, m_deviceInfo, *m_server, *m_ssdp);
}

AppContext::~AppContext() = default;

QCoro::Task<> AppContext::init() {
  co_await m_global.init();
  m_platform.reportLaunch();
}

QCoro::Task<> AppContext::startNetwork() {
  aliveMonitor();
  co_await m_aliveServer.init();
  co_await m_networkInfo->init();
}

AliveMonitorNotifier &AppContext::aliveMonitor() {
  // Follows the peer list from its creation on.
  if (!m_aliveMonitor)
    m_aliveMonitor = std::make_unique<AliveMonitorNotifier>(*m_ssdp, probeClient());
  return *m_aliveMonitor;
}

HttpClient &AppContext::transferClient() {
  if (!m_transferClient)
    m_transferClient = std::make_unique<HttpClient>(ClientConfig::transfer());
  return *m_transferClient;
}

HttpClient &AppContext::probeClient() {
  if (!m_probeClient)
    m_probeClient = std::make_unique<HttpClient>(ClientConfig::probe());
  return *m_probeClient;
}
