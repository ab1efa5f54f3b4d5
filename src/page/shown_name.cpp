/*
 * Makes a name fit for one line by replacing, dropping and cutting characters.
 */
#include "page/shown_name.h"

namespace {

// Longer than any line of the screens; they elide further.
constexpr qsizetype kMaxShownName = 200;

} // namespace

QString shownName(const QString &name) {
  QString out;
  out.reserve(qMin(name.size(), kMaxShownName));
  for (const QChar c : name) {
    // Counts what was written, not read: five dropped characters before 200 letters still leave
    // room for all 200.
    if (out.size() >= kMaxShownName)
      break;
    const QChar::Category category = c.category();
    if (category == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
      out.append(QLatin1Char(' '));
    else if (category != QChar::Other_Format)
      out.append(c);
  }
  return out.trimmed();
}
