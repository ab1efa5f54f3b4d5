#include "provider/app_context.h"

#include "platform/platform.h"

AppContext::AppContext(Platform &platform, QObject *parent)
    : QObject(parent), m_platform(platform), m_global(platform), m_deviceInfo(m_global) {
  m_ssdp = std::make_unique<SSDPNotifier>(m_deviceInfo, probeClient());
  m_server = std::make_unique<ServerNotifier>(m_deviceInfo, *m_ssdp);
}

AppContext::~AppContext() = default;

QCoro::Task<> AppContext::init() {
  co_await m_global.init();
  m_platform.reportLaunch();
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
