#pragma once

class QCoreApplication;
class QLocale;

// Installs the text table that fits `locale` (Chinese for any Chinese locale,
// English otherwise) on the application.
void installTranslators(QCoreApplication &app, const QLocale &locale);
