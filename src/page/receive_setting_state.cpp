/*
 * Gives QML the receive policy, the own name and the own fingerprint, reading them from the app
 * context on each call instead of caching them. Only the known devices are kept, in a model owned
 * here that is filled at construction and again on each knownDevicesChanged. choose() and forget()
 * act on the context and leave the displayed values to its signals. No signal connected here
 * reports that the own key was loaded, so refresh() has to be called for that.
 */
#include "page/receive_setting_state.h"

#include "page/known_device_list_model.h"
#include "page/qml_instance.h"
#include "page/shown_name.h"
#include "provider/app_context.h"
#include "utils/logger.h"

QPointer<ReceiveSettingState> ReceiveSettingState::s_instance;

ReceiveSettingState::ReceiveSettingState(AppContext &context, QObject *parent)
    : QObject(parent), m_context(context), m_knownDevices(std::make_unique<KnownDeviceListModel>()) {
  DeviceIdentity &identity = m_context.identity();
  m_knownDevices->setDevices(identity.knownDevices());
  connect(&identity, &DeviceIdentity::knownDevicesChanged, this,
          [this] { m_knownDevices->setDevices(m_context.identity().knownDevices()); });
  connect(&m_context.settings(), &SettingsNotifier::changed, this, &ReceiveSettingState::changed);
  connect(&m_context.deviceInfo(), &DeviceInfoNotifier::changed, this, &ReceiveSettingState::changed);
}

// Defined here because the unique_ptr needs the complete KnownDeviceListModel to delete it, and
// the header only declares that class.
ReceiveSettingState::~ReceiveSettingState() = default;

QString ReceiveSettingState::policy() const { return receivePolicyName(m_context.settings().state().receivePolicy); }

QString ReceiveSettingState::ownName() const {
  // The device's record is made when the network side starts; the name it
  // will carry is the computer's.
  const QString name = m_context.deviceInfo().state().name;
  return shownName(name.isEmpty() ? m_context.global().computerName() : name);
}

QString ReceiveSettingState::ownFingerprint() const {
  // Cut to as many groups as a row of the known devices, so that the two can be compared.
  return fingerprintGroups(m_context.identity().ownFingerprint(), KnownDeviceListModel::kShownGroups);
}

void ReceiveSettingState::choose(const QString &policy) {
  const std::optional<ReceivePolicy> chosen = receivePolicyFromName(policy);
  // An unknown name and the policy already in force both end here, without a log line or a save.
  if (!chosen || *chosen == m_context.settings().state().receivePolicy)
    return;
  logger.info(QStringLiteral("Receive setting chosen: ") + policy);
  m_context.saveReceivePolicy(*chosen);
}

// The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
// handle.
void ReceiveSettingState::forget(const QString &token) { forgetTask(token); }

// The token is taken by value, so the coroutine keeps its own copy after the caller's string is
// gone.
QCoro::Task<> ReceiveSettingState::forgetTask(QString token) {
  QPointer<ReceiveSettingState> self(this);
  DeviceIdentity &identity = m_context.identity();
  try {
    co_await identity.forgetKnownDevice(token);
  } catch (const std::exception &e) {
    // The object may have been destroyed during the wait, in which case the failure is not logged.
    if (self)
      logger.warning(QStringLiteral("Could not forget a known device: ") + QString::fromLocal8Bit(e.what()));
  }
}

void ReceiveSettingState::refresh() { Q_EMIT changed(); }

void ReceiveSettingState::setInstance(ReceiveSettingState *instance) { s_instance = instance; }

ReceiveSettingState *ReceiveSettingState::create(QQmlEngine *, QJSEngine *jsEngine) {
  return qmlInstance(s_instance, jsEngine);
}
