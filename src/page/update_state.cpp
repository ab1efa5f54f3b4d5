#include "page/update_state.h"

#include "page/qml_instance.h"
#include "page/web_opener.h"
#include "provider/update_notifier.h"
#include "view/dialog/toast_host.h"

QPointer<UpdateState> UpdateState::s_instance;

UpdateState::UpdateState(UpdateNotifier &notifier, const WebOpener &opener, ToastHost *toasts, QString downloadPage,
                         QObject *parent)
    : QObject(parent), m_notifier(notifier), m_opener(opener), m_toasts(toasts),
      m_downloadPage(std::move(downloadPage)) {
  connect(&m_notifier, &UpdateNotifier::changed, this, &UpdateState::changed);
  connect(&m_notifier, &UpdateNotifier::latestVersion, this, [this] {
    if (m_toasts)
      m_toasts->show(qtTrId("toast_latest_version"), QStringLiteral("success"));
  });
}

bool UpdateState::noticeVisible() const { return m_notifier.noticeVisible(); }

QString UpdateState::version() const { return m_notifier.state().version.value_or(QString()); }

QString UpdateState::changelog() const { return m_notifier.state().changelog.value_or(QString()); }

void UpdateState::checkAtStart() {
  // Runs on by itself; it fails silently.
  m_notifier.checkUpdateInfo(true);
}

void UpdateState::checkFromMenu() { m_notifier.checkUpdateInfo(false); }

void UpdateState::update() {
  // A download address the opener refuses (not a web page) falls back to the page.
  const QString announced = m_notifier.state().downloadUrl.value_or(QString());
  const bool opened = !announced.isEmpty() && m_opener.open(announced);
  if (!opened && !m_downloadPage.isEmpty())
    m_opener.open(m_downloadPage);
  m_notifier.hideNotice();
}

void UpdateState::dismiss() { m_notifier.hideNotice(); }

void UpdateState::setInstance(UpdateState *instance) { s_instance = instance; }

UpdateState *UpdateState::create(QQmlEngine *, QJSEngine *jsEngine) { return qmlInstance(s_instance, jsEngine); }
