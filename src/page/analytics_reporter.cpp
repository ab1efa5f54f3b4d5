/*
 * Draws a random UUID at construction and logs it with the version at launch; an empty version is
 * written as "-".
 */
#include "page/analytics_reporter.h"

#include "utils/logger.h"

#include <QUuid>

AnalyticsReporter::AnalyticsReporter() : m_session(QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

void AnalyticsReporter::reportAppLaunch(const QString &version) {
  logger.info(QStringLiteral("analytics: app launch (window, version %1, session %2), kept local")
                  .arg(version.isEmpty() ? QStringLiteral("-") : version, m_session));
}
