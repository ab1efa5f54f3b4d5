/*
 * Renders two of the settings as one line of text; receivePolicy is left out.
 */
#include "model/settings.h"

QString Settings::toString() const {
  return QStringLiteral("Settings(destination: ") + destination.value_or(QStringLiteral("null")) +
         QStringLiteral(", saveToGallery: ") + (saveToGallery ? QStringLiteral("true") : QStringLiteral("false")) +
         QLatin1Char(')');
}
