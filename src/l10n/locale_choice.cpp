#include "l10n/locale_choice.h"

#include "utils/logger.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace {

// The language part of a locale name: "zh" of "zh_Hant_HK", "de" of "de-DE", "en" of "en_US.UTF-8".
QLocale::Language languageOf(const QString &localeName) {
  qsizetype end = 0;
  while (end < localeName.size() && localeName.at(end).isLetter())
    ++end;
  if (end == 0)
    return QLocale::AnyLanguage;
  // codeToLanguage also knows the withdrawn ISO 639 codes ("iw", "in", ...) under their current names.
  return QLocale::codeToLanguage(QStringView(localeName).first(end).toString().toLower());
}

// The first preferred locale name whose language has a text table, or an empty string.
QString firstSupported(const QStringList &preferredLocaleNames) {
  for (const QString &name : preferredLocaleNames) {
    const QLocale::Language language = languageOf(name);
    if (language == QLocale::Chinese || language == QLocale::English)
      return name;
  }
  return {};
}

QStringList preferredNames(const QLocale &locale) {
  // A locale built from a name lists itself (and its parents); the system locale lists the user's
  // languages in order of preference.
  QStringList names = locale.uiLanguages();
  if (names.isEmpty())
    names.append(locale.name());
  return names;
}

QString tableFile(const QString &folder, QLatin1String language) {
  return folder + QLatin1String("/tossly_") + language + QLatin1String(".qm");
}

void install(QCoreApplication &app, const QString &file) {
  auto *translator = new QTranslator(&app);
  if (translator->load(file)) {
    QCoreApplication::installTranslator(translator);
    return;
  }
  delete translator;
  logger.warning(QLatin1String("Failed to load texts ") + file);
}

} // namespace

QString chooseLanguage(const QStringList &preferredLocaleNames) {
  return languageOf(firstSupported(preferredLocaleNames)) == QLocale::Chinese ? QString::fromLatin1(kLanguageChinese)
                                                                              : QString::fromLatin1(kLanguageEnglish);
}

QString chooseLanguage(const QLocale &locale) { return chooseLanguage(preferredNames(locale)); }

void installTranslators(QCoreApplication &app, const QLocale &locale, const QString &folder) {
  const QString match = firstSupported(preferredNames(locale));
  const bool chinese = languageOf(match) == QLocale::Chinese;
  if (chinese) {
    // Qt's own controls (a text field's context menu) follow the same language. Their tables are an
    // optional system package; without them those few texts stay English. Installed first, they are
    // asked last: none of our keys is theirs.
    auto *qtTexts = new QTranslator(&app);
    if (qtTexts->load(QLocale(match), QStringLiteral("qtbase"), QStringLiteral("_"),
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
      QCoreApplication::installTranslator(qtTexts);
    else
      delete qtTexts;
  }
  install(app, tableFile(folder, QLatin1String(kLanguageEnglish)));
  if (chinese)
    install(app, tableFile(folder, QLatin1String(kLanguageChinese)));
  logger.info(QStringLiteral("Texts language: ") + QLatin1String(chinese ? kLanguageChinese : kLanguageEnglish));
}
