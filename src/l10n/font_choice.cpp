/*
 * Orders the font families for a language and narrows them to the installed ones. Both lists are
 * always joined, so each language keeps the other's faces as a fallback.
 */
#include "l10n/font_choice.h"

#include "l10n/locale_choice.h"

namespace {

// Windows' face first, then the common ones of Linux desktops.
const QStringList kLatinFamilies{QStringLiteral("Segoe UI"),    QStringLiteral("Noto Sans"),
                                 QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans"),
                                 QStringLiteral("Arial"),       QStringLiteral("Helvetica"),
                                 QStringLiteral("Nimbus Sans")};
// "Microsoft YaHei" where installed, else the CJK sans of Linux desktops.
const QStringList kChineseFamilies{QStringLiteral("Microsoft YaHei"), QStringLiteral("Noto Sans CJK SC")};

QStringList installedOf(const QStringList &wanted, const QStringList &installed) {
  QStringList found;
  for (const QString &family : wanted) {
    // Letter case is ignored, but the spelling from `wanted` is returned, in the order of
    // `wanted`.
    if (installed.contains(family, Qt::CaseInsensitive))
      found.append(family);
  }
  return found;
}

} // namespace

QStringList textFamilies(const QString &language, const QStringList &installed) {
  const bool chinese = language == QLatin1String(kLanguageChinese);
  // With "Arial" and "Noto Sans CJK SC" installed, Chinese gives the CJK face and then Arial; any
  // other language gives the reverse.
  const QStringList wanted = chinese ? kChineseFamilies + kLatinFamilies : kLatinFamilies + kChineseFamilies;
  const QStringList found = installedOf(wanted, installed);
  return found.isEmpty() ? wanted : found;
}
