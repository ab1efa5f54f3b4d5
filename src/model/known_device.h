#pragma once

#include "model/json_read.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

// A device the user trusts: its token bound to the certificate its server
// presented when it was added. A token alone is announced in the clear; the
// certificate's key cannot be borrowed.
struct KnownDevice {
  QString token;
  // SHA-256 of the certificate (DER), 32 bytes.
  QByteArray fingerprint;
  QString name;
  // When it was added, UTC.
  QDateTime added;

  bool operator==(const KnownDevice &) const = default;

  ordered_json toJson() const;
  // Throws JsonFormatError when a member is missing or malformed.
  static KnownDevice fromJson(const ordered_json &json);
};

// The stored list: {"version":1,"devices":[...]}. Throws JsonFormatError
// when the text is not such a list.
QList<KnownDevice> knownDevicesFromJson(const QByteArray &text);
QByteArray knownDevicesToJson(const QList<KnownDevice> &devices);

// "3F2A 91C0 77DE ...": the fingerprint in groups of four hex digits, the
// first `groups` of them (all when 0), for people to compare by eye.
QString fingerprintGroups(const QByteArray &fingerprint, int groups = 0);
