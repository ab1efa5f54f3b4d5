/*
 * Keeps a copy of the server's pending offer and derives from it the texts and the file list that
 * QML reads. follow() refreshes the copy at construction and on each offerChanged, and emits
 * changed only when it differs. Answers run the other way: decline() and accept() hand the serial
 * to answer(), which passes it to the server only while it matches the copy. Answering does not
 * clear the copy here; that is left to the next follow().
 */
#include "page/offer_prompt.h"

#include "page/qml_instance.h"
#include "page/shown_name.h"
#include "provider/server_notifier.h"
#include "utils/display_format.h"

#include <QVariantMap>

namespace {

// "12.4 MB" kept on one line when the title wraps.
QString unbroken(const QString &text) { return QString(text).replace(QLatin1Char(' '), QChar::Nbsp); }

// Prefers the shown name, falls back to the first address, and gives an empty string when the
// sender has neither.
QString senderOf(const IncomingOffer &offer) {
  const QString name = shownName(offer.sender.name);
  if (!name.isEmpty())
    return name;
  return offer.sender.ip.isEmpty() ? QString() : offer.sender.ip.first();
}

} // namespace

QPointer<OfferPrompt> OfferPrompt::s_instance;

OfferPrompt::OfferPrompt(ServerNotifier &server, QObject *parent) : QObject(parent), m_server(server) {
  connect(&m_server, &ServerNotifier::offerChanged, this, &OfferPrompt::follow);
  follow();
}

void OfferPrompt::follow() {
  const std::optional<IncomingOffer> &offer = m_server.pendingOffer();
  if (offer == m_offer)
    return;
  m_offer = offer;
  Q_EMIT changed();
}

QString OfferPrompt::serial() const { return m_offer ? QString::number(m_offer->serial) : QString(); }

QString OfferPrompt::title() const { return m_offer ? titleOf(*m_offer) : QString(); }

QVariantList OfferPrompt::files() const {
  QVariantList list;
  if (!m_offer)
    return list;
  // The same limit as in moreFilesOf(), so that the rows listed here and the "more" count add up
  // to the offer's fileCount.
  const qsizetype listed = qMin<qsizetype>(m_offer->files.size(), IncomingOffer::kListedFiles);
  for (qsizetype i = 0; i < listed; ++i) {
    const IncomingOffer::File &file = m_offer->files.at(i);
    list.append(
        QVariantMap{{QStringLiteral("name"), shownName(file.name)}, {QStringLiteral("size"), fileSize(file.size)}});
  }
  return list;
}

QString OfferPrompt::moreFiles() const { return m_offer ? moreFilesOf(*m_offer) : QString(); }

QString OfferPrompt::text() const { return m_offer ? m_offer->text.value_or(QString()) : QString(); }

void OfferPrompt::decline(const QString &serial) { answer(serial, OfferAnswer::decline); }

void OfferPrompt::accept(const QString &serial, bool always) {
  // The box cannot be ticked then; an answer that says so anyway is a plain accept.
  answer(serial, always && canRemember() ? OfferAnswer::acceptAlways : OfferAnswer::accept);
}

void OfferPrompt::answer(const QString &serial, OfferAnswer answer) {
  bool ok = false;
  // The flag matters because a failed conversion returns 0, which could pass for a serial. The
  // empty text that serial() gives without an offer fails here too.
  const quint64 number = serial.toULongLong(&ok);
  if (!ok || !m_offer || m_offer->serial != number)
    return;
  m_server.answerOffer(number, answer);
}

QString OfferPrompt::titleOf(const IncomingOffer &offer) {
  const QString sender = senderOf(offer);
  if (offer.fileCount == 0 && offer.text)
    //% "%1 wants to send you a text"
    return qtTrId("offer_title_text_arg").arg(sender);
  // The count and the list are separate values: an offer that counts one file but lists none has
  // no name to show and falls through to the title with the number of files.
  if (offer.fileCount == 1 && !offer.files.isEmpty()) {
    // Both file titles fill their places in a single arg() call, so that a "%2" inside a sender's
    // or file's name is not replaced in turn.
    const IncomingOffer::File &file = offer.files.first();
    //% "%1 wants to send you %2 (%3)"
    return qtTrId("offer_title_file_arg").arg(sender, shownName(file.name), unbroken(fileSize(file.size)));
  }
  //% "%1 wants to send you %2 files (%3)"
  return qtTrId("offer_title_files_arg")
      .arg(sender, QString::number(offer.fileCount), unbroken(fileSize(offer.totalBytes)));
}

QString OfferPrompt::moreFilesOf(const IncomingOffer &offer) {
  const qsizetype listed = qMin<qsizetype>(offer.files.size(), IncomingOffer::kListedFiles);
  // Counts from fileCount, not from the size of the list: 5 files of which 3 are listed give 2.
  const qsizetype more = offer.fileCount - listed;
  if (more <= 0)
    return QString();
  //% "and %1 more"
  return qtTrId("offer_more_files_arg").arg(more);
}

void OfferPrompt::setInstance(OfferPrompt *instance) { s_instance = instance; }

OfferPrompt *OfferPrompt::create(QQmlEngine *, QJSEngine *jsEngine) { return qmlInstance(s_instance, jsEngine); }
