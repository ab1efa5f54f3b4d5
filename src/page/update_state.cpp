/*
 * Hides the update notice, emitting changed() only if it was showing, and gives QML the instance
 * registered through setInstance().
 */
#include "page/update_state.h"

#include "page/qml_instance.h"

QPointer<UpdateState> UpdateState::s_instance;

void UpdateState::checkFromMenu() {}

void UpdateState::update() { dismiss(); }

void UpdateState::dismiss() {
  if (!m_noticeVisible)
    return;
  m_noticeVisible = false;
  Q_EMIT changed();
}

void UpdateState::setInstance(UpdateState *instance) { s_instance = instance; }

UpdateState *UpdateState::create(QQmlEngine *, QJSEngine *jsEngine) { return qmlInstance(s_instance, jsEngine); }
