#include "page/text_fonts.h"

#include "l10n/font_choice.h"
#include "l10n/locale_choice.h"
#include "page/qml_instance.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QLocale>

QPointer<TextFonts> TextFonts::s_instance;

TextFonts::TextFonts(QStringList families, QObject *parent) : QObject(parent), m_families(std::move(families)) {}

QFont TextFonts::style(int pixelSize, int weight) const {
  // From the application's font: it carries the grey-scale smoothing.
  QFont font = QGuiApplication::font();
  font.setFamilies(m_families);
  font.setPixelSize(pixelSize);
  font.setWeight(QFont::Weight(weight));
  return font;
}

void TextFonts::setInstance(TextFonts *instance) { s_instance = instance; }

TextFonts *TextFonts::create(QQmlEngine *, QJSEngine *jsEngine) {
  // A screen loaded on its own (a view test) gets the families of the
  // default locale; the engine owns that one.
  if (!s_instance)
    return new TextFonts(textFamilies(chooseLanguage(QLocale()), QFontDatabase::families()));
  return qmlInstance(s_instance, jsEngine);
}
