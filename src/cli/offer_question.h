#pragma once

#include "model/incoming_offer.h"

#include <QString>

#include <optional>

// Names and texts that came over the network are shown at most this long.
inline constexpr qsizetype kMaxShownNameLength = 80;

// `text` as it may go to a terminal: control and format characters (escape
// sequences, line breaks, direction overrides) become spaces, and a text
// longer than `maxLength` is cut and ends in "...".
QString printableText(const QString &text, qsizetype maxLength = kMaxShownNameLength);

// Who sent the offer, for people: its name, else its address.
QString offerSenderLabel(const IncomingOffer &offer);

// "Accept 3 files (12.4 MB) from host2?", "Accept a.txt (1.2 KB) from host2?",
// "Accept a text from host2?".
QString offerQuestion(const IncomingOffer &offer);

// What the user may type after the question.
inline constexpr auto kOfferChoices = "[y]es/[n]o/[a]lways";

// "y"/"yes", "n"/"no", "a"/"always", in any case, around spaces; none for
// anything else.
std::optional<OfferAnswer> parseOfferAnswer(const QString &line);
