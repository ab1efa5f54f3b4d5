/*
 * Words an incoming offer as a one-line terminal question, passing the sender's name, address and
 * file name through printableText on the way, and turns the typed reply into an answer; nothing is
 * kept between calls.
 */
#include "cli/offer_question.h"

#include "utils/display_format.h"

namespace {

bool unprintable(QChar c) {
  switch (c.category()) {
  case QChar::Other_Control:
  case QChar::Other_Format:
  case QChar::Separator_Line:
  case QChar::Separator_Paragraph:
    return true;
  default:
    return false;
  }
}

} // namespace

QString printableText(const QString &text, qsizetype maxLength) {
  QString shown;
  shown.reserve(qMin(text.size(), maxLength + 3));
  qsizetype count = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    // Tested before the next character is taken, so a text of exactly maxLength gets no dots: with
    // a limit of 3, "abc" stays and "abcd" becomes "abc...".
    if (count == maxLength) {
      shown += QStringLiteral("...");
      break;
    }
    const QChar c = text.at(i);
    // A surrogate pair is one character; a lone half is unprintable.
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      shown += c;
      shown += text.at(++i);
    } else {
      shown += c.isSurrogate() || unprintable(c) ? QLatin1Char(' ') : c;
    }
    ++count;
  }
  return shown;
}

QString offerSenderLabel(const IncomingOffer &offer) {
  // Trimmed after the replacement, so a name of nothing but control characters turns to spaces,
  // then to empty, and the address is tried.
  const QString name = printableText(offer.sender.name).trimmed();
  if (!name.isEmpty())
    return name;
  if (!offer.sender.ip.isEmpty())
    return printableText(offer.sender.ip.first());
  return QStringLiteral("an unnamed device");
}

QString offerQuestion(const IncomingOffer &offer) {
  QString what;
  if (offer.fileCount == 1 && !offer.files.isEmpty())
    what = QStringLiteral("%1 (%2)").arg(printableText(offer.files.first().name), fileSize(offer.totalBytes));
  else if (offer.fileCount > 0)
    what = QStringLiteral("%1 files (%2)").arg(offer.fileCount).arg(fileSize(offer.totalBytes));
  if (offer.text)
    what += what.isEmpty() ? QStringLiteral("a text") : QStringLiteral(" and a text");
  if (what.isEmpty())
    what = QStringLiteral("an empty offer");
  // Both values go in with one arg() call, so a "%2" inside a file name stays as it is.
  return QStringLiteral("Accept %1 from %2?").arg(what, offerSenderLabel(offer));
}

std::optional<OfferAnswer> parseOfferAnswer(const QString &line) {
  const QString word = line.trimmed().toLower();
  if (word == QStringLiteral("y") || word == QStringLiteral("yes"))
    return OfferAnswer::accept;
  if (word == QStringLiteral("n") || word == QStringLiteral("no"))
    return OfferAnswer::decline;
  if (word == QStringLiteral("a") || word == QStringLiteral("always"))
    return OfferAnswer::acceptAlways;
  // An empty line ends here too: Enter alone chooses nothing, and OfferAsker repeats the question.
  return std::nullopt;
}
