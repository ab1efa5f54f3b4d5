#pragma once

#include <QFont>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <type_traits>

class QJSEngine;
class QQmlEngine;

// The fonts of the text styles: the families textFamilies() gives for the
// language of the texts, at a size and weight. QML's own font values name
// one family only, so the styles come from here.
class TextFonts final : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(TextFonts)
  QML_SINGLETON
  // The first family, for what asks for a single one.
  Q_PROPERTY(QString family READ family CONSTANT)
public:
  explicit TextFonts(QStringList families, QObject *parent = nullptr);

  QString family() const { return m_families.value(0); }
  QStringList families() const { return m_families; }
  Q_INVOKABLE QFont style(int pixelSize, int weight) const;

  static void setInstance(TextFonts *instance);
  static TextFonts *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

private:
  QStringList m_families;
  static QPointer<TextFonts> s_instance;
};

// Qt 6.4 builds a QML singleton with its default constructor when it has
// one, ignoring create(): there must be none, or QML gets an empty copy.
static_assert(!std::is_default_constructible_v<TextFonts>);
