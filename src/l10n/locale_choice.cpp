/*
 * Picks one of two embedded text tables by language.
 */
#include "l10n/locale_choice.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>

void installTranslators(QCoreApplication &app, const QLocale &locale) {
  // The application owns the translator, which must outlive this call because installTranslator
  // only keeps a pointer to it.
  auto *translator = new QTranslator(&app);
  const QString table = locale.language() == QLocale::Chinese ? QStringLiteral("zh") : QStringLiteral("en");
  if (translator->load(QStringLiteral(":/i18n/tossly_") + table + QStringLiteral(".qm")))
    QCoreApplication::installTranslator(translator);
}
