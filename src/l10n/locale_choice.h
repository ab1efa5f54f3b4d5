#pragma once

#include <QString>
#include <QStringList>

class QCoreApplication;
class QLocale;

// The texts come in two languages; the system's locale picks one at start and
// it stays for the life of the process.
inline constexpr auto kLanguageEnglish = "en";
inline constexpr auto kLanguageChinese = "zh";

// Where the compiled text tables sit in the resources: tossly_en.qm, tossly_zh.qm.
inline constexpr auto kTranslationsFolder = ":/i18n";

// "zh" for any Chinese locale (zh, zh_CN, zh_TW, zh_Hant_HK, ...), "en" for
// everything else. The locale's preferred languages are looked at in order and
// the first English or Chinese one wins, so a user who prefers German and then
// Chinese gets Chinese; with neither among them the texts are English.
QString chooseLanguage(const QLocale &locale);

// The same choice over locale names in order of preference ("de-DE", "zh_TW", ...).
QString chooseLanguage(const QStringList &preferredLocaleNames);

// Installs the text tables for the language chosen for `locale`: the English
// one always, so that a key the Chinese table lacks shows its English text and
// never the bare key, and for Chinese the Chinese table on top of it (the one
// installed last is asked first), followed by Qt's own texts for its built-in
// controls where they are installed. The translators belong to `app`.
void installTranslators(QCoreApplication &app, const QLocale &locale, const QString &folder = kTranslationsFolder);
