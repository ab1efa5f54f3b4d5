#pragma once

#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>

// The QML singletons are objects the composition root builds; QML only gets
// them. The engine must never take ownership, or it would delete them with
// itself while C++ still holds them.
template <typename T> T *qmlInstance(QPointer<T> &instance, QJSEngine *engine) {
  Q_UNUSED(engine);
  if (instance)
    QJSEngine::setObjectOwnership(instance.data(), QJSEngine::CppOwnership);
  return instance.data();
}
