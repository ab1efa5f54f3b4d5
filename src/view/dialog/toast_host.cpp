/*
 * Cleans a toast's text and type, then hands both to the listening views through one signal.
 */
#include "view/dialog/toast_host.h"

#include "page/qml_instance.h"

#include <QStringList>

QPointer<ToastHost> ToastHost::s_instance;

namespace {
const QString kExceptionPrefix = QStringLiteral("Exception: ");
} // namespace

const QStringList &ToastHost::types() {
  static const QStringList kinds{QStringLiteral("normal"), QStringLiteral("success"), QStringLiteral("error"),
                                 QStringLiteral("warning")};
  return kinds;
}

// "Upload: Exception: timeout" becomes "Upload: timeout"; text without the prefix comes back
// unchanged.
QString ToastHost::cleanMessage(const QString &message) {
  const qsizetype at = message.indexOf(kExceptionPrefix);
  return at < 0 ? message : QString(message).remove(at, kExceptionPrefix.size());
}

void ToastHost::show(const QString &message, const QString &type) {
  // The type match is exact and case-sensitive, so "Error" is sent as "normal".
  Q_EMIT requested(cleanMessage(message), types().contains(type) ? type : QStringLiteral("normal"));
}

void ToastHost::setInstance(ToastHost *instance) { s_instance = instance; }

ToastHost *ToastHost::create(QQmlEngine *, QJSEngine *jsEngine) { return qmlInstance(s_instance, jsEngine); }
