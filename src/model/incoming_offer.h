#pragma once

#include "model/device.h"

#include <QList>
#include <QString>

#include <optional>

// A send request the receiver asks its user about ("Ask me first").
struct IncomingOffer {
  // At most this many files are listed by name; the rest are counted.
  static constexpr int kListedFiles = 5;
  // A text is shown up to this many characters.
  static constexpr int kShownTextLength = 2000;

  struct File {
    QString name;
    qint64 size = 0;
    bool operator==(const File &) const = default;
  };

  // Tells offers apart; the answer names it.
  quint64 serial = 0;
  // Name and token as the sender gave them; `ip` holds the address it sent from.
  Device sender;
  // The sender's server at that address answered as its token, with the
  // certificate stored for it if it is a known device. False: the offer
  // may come from anyone ("This device could not be verified").
  bool verified = false;
  // "Always accept from this device" is possible: a certificate to bind the
  // token to is at hand (only for a verified offer).
  bool canRemember = false;
  // Files only (texts are not counted): the first kListedFiles, how many
  // there are in all, and their total size.
  QList<File> files;
  int fileCount = 0;
  qint64 totalBytes = 0;
  // The first text the offer carries, cut at kShownTextLength.
  std::optional<QString> text;
  // Milliseconds since the epoch after which the offer is declined.
  qint64 deadline = 0;

  bool operator==(const IncomingOffer &) const = default;
};

enum class OfferAnswer { decline, accept, acceptAlways };
