/*
 * Keeps the instance that create() hands to QML; setInstance() must run before the engine first
 * asks for the singleton.
 */
#include "page/app_links.h"

#include "page/qml_instance.h"

QPointer<AppLinks> AppLinks::s_instance;

void AppLinks::openDownloadPage() {}

void AppLinks::openCommunity() {}

void AppLinks::openSocial() {}

void AppLinks::openFeedback() {}

void AppLinks::shareLog() {}

void AppLinks::setInstance(AppLinks *instance) { s_instance = instance; }

AppLinks *AppLinks::create(QQmlEngine *, QJSEngine *jsEngine) { return qmlInstance(s_instance, jsEngine); }
