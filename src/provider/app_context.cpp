/*
 * Builds the program's long-lived services and wires them to each other. The constructor makes
 * those that discovery and the server need, and the accessors at the end create the others on
 * first use. init() has to finish before startNetwork() or history(), because it opens the
 * preferences and the record store. shutdown() lets the store finish writing, but only up to a
 * time limit.
 */
#include "provider/app_context.h"

#include "platform/platform.h"
#include "store/record_store.h"
#include "utils/file_saver.h"
#include "utils/logger.h"

#include <QTimer>

AppContext::AppContext(Platform &platform, QObject *parent) : AppContext(platform, nullptr, parent) {}

AppContext::AppContext(Platform &platform, ServerUi *ui, QObject *parent) : AppContext(platform, ui, nullptr, parent) {}

AppContext::AppContext(Platform &platform, ServerUi *ui, HistoryPrompts *prompts, QObject *parent)
    : QObject(parent), m_platform(platform), m_prompts(prompts), m_global(platform), m_deviceInfo(m_global) {
  // Comes first because discovery and the server below are both given a plain pointer to it.
  m_identity = std::make_unique<DeviceIdentity>(DeviceIdentityOptions{.configDir = m_platform.configDir()});
  m_ssdp = std::make_unique<SSDPNotifier>(
      m_deviceInfo, probeClient(),
      SSDPNotifierOptions{.platform = &m_platform, .sleep = &m_sleep, .identity = m_identity.get()});
  // The preferences are passed as a function, so they are looked up when used and not here, before
  // m_global.init() has run.
  m_remembered = std::make_unique<RememberedDevicesNotifier>(
      [this]() -> PreferencesStore & { return m_global.preferences(); }, *m_ssdp, m_deviceInfo, probeClient(),
      RememberedDevicesOptions{.sleep = &m_sleep});
  // The history exists once init() has opened the record store, before the
  // server can take a request. The screens are the window's, if any.
  m_server = std::make_unique<ServerNotifier>(
      m_deviceInfo, *m_ssdp,
      ServerReceiveDependencies{.platform = m_platform,
                                .settings = m_settings,
                                .progress = m_progress,
                                .trust = m_trustDevice,
                                .history = [this](const ReceiveState &session) { history().addFilesState(session); },
                                .ui = ui,
                                .identity = m_identity.get()});
  m_networkInfo = std::make_unique<NetworkInfoNotifier>(m_global, m_deviceInfo, *m_server, *m_ssdp);
}

AppContext::~AppContext() = default;

QCoro::Task<> AppContext::init() {
  co_await m_global.init();
  // The record store lives in the documents folder; its codecs come before any open.
  m_recordStore = std::make_unique<RecordStore>(m_platform.documentsDir());
  m_recordStore->registerDefaultCodecs();
  const QString savedPolicy = m_global.preferences().getString(QLatin1String(kReceivePolicyKey));
  // An unknown name leaves the current policy in place and is logged, cut to 32 characters; an
  // empty one passes silently.
  if (const std::optional<ReceivePolicy> policy = receivePolicyFromName(savedPolicy))
    m_settings.setReceivePolicy(*policy);
  else if (!savedPolicy.isEmpty())
    logger.warning(QStringLiteral("Preferences: unknown receive setting \"%1\", using \"%2\"")
                       .arg(savedPolicy.left(32), receivePolicyName(kDefaultReceivePolicy)));
  co_await m_identity->loadKnownDevices();
  m_remembered->load();
  m_platform.reportLaunch();
}

// Changes the running settings and stores the name under the key that init() reads, so the choice
// also holds after a restart.
void AppContext::saveReceivePolicy(ReceivePolicy policy) {
  m_settings.setReceivePolicy(policy);
  m_global.preferences().setString(QLatin1String(kReceivePolicyKey), receivePolicyName(policy));
  logger.info(QStringLiteral("Receive setting: ") + receivePolicyName(policy));
}

QCoro::Task<> AppContext::startNetwork() {
  // Called only for its side effect: the monitor is created, and so connected to the peer list,
  // before the network starts.
  aliveMonitor();
  co_await m_aliveServer.init();
  co_await m_networkInfo->init();
  m_remembered->start();
}

void AppContext::shutdown(std::function<void()> done, std::chrono::milliseconds limit) {
  // Shared by the timer and the wait for the store; whichever comes first runs the callback. If
  // the store settles after 300 ms of a 2 s limit, the timer later finds the callback gone and
  // returns.
  auto finish = std::make_shared<std::function<void(bool)>>([done = std::move(done)](bool inTime) mutable {
    if (!done)
      return;
    // An upload that began meanwhile is abandoned too.
    removeActivePartFiles();
    if (!inTime)
      logger.warning(QStringLiteral("Shutdown: the record store was still writing; ending anyway"));
    // The callback is cleared before it runs, so even a call made from within it cannot run it
    // twice.
    std::exchange(done, nullptr)();
  });
  const int abandoned = removeActivePartFiles();
  logger.info(QStringLiteral("Shutting down; %1 unfinished uploads abandoned").arg(abandoned));
  QTimer::singleShot(limit, this, [finish] { (*finish)(false); });
  // Before init() there is no store to wait for, so the callback runs before shutdown() returns.
  if (!m_recordStore) {
    (*finish)(true);
    return;
  }
  // Store and callback are parameters, not captures: a coroutine keeps its parameters, while
  // captures would vanish with this temporary lambda at its first suspension.
  [](RecordStore &store, std::shared_ptr<std::function<void(bool)>> finish) -> QCoro::Task<> {
    co_await store.settled();
    (*finish)(true);
  }(*m_recordStore, finish);
}

// Needs the record store, so it must not be called before init() has created it.
ReceiveFileNotifier &AppContext::history() {
  if (!m_history)
    m_history = std::make_unique<ReceiveFileNotifier>(*m_recordStore, m_editMode, m_prompts);
  return *m_history;
}

AliveMonitorNotifier &AppContext::aliveMonitor() {
  // Follows the peer list from its creation on.
  if (!m_aliveMonitor)
    m_aliveMonitor = std::make_unique<AliveMonitorNotifier>(*m_ssdp, probeClient());
  return *m_aliveMonitor;
}

SendNotifier &AppContext::send() {
  if (!m_send)
    m_send = std::make_unique<SendNotifier>(m_deviceInfo, *m_ssdp, transferClient(), probeClient(), m_progress);
  return *m_send;
}

HttpClient &AppContext::transferClient() {
  if (!m_transferClient)
    m_transferClient = std::make_unique<HttpClient>(ClientConfig::transfer());
  return *m_transferClient;
}

// Already created during construction, as discovery takes it there; later callers share the same
// client.
HttpClient &AppContext::probeClient() {
  if (!m_probeClient)
    m_probeClient = std::make_unique<HttpClient>(ClientConfig::probe());
  return *m_probeClient;
}
