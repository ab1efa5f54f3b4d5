#pragma once

#include "model/incoming_offer.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <type_traits>

class QJSEngine;
class QQmlEngine;
class ServerNotifier;

// The question "Ask me first" puts to the user, as the ask dialog shows it:
// who wants to send what, and whether the sender could be verified. The
// dialog answers by serial, so that a click meant for an offer that has
// timed out never answers the one after it.
class OfferPrompt final : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Offer)
  QML_SINGLETON
  // An offer waits for an answer.
  Q_PROPERTY(bool pending READ pending NOTIFY changed)
  // The pending offer's serial as text (a 64-bit number does not fit QML's numbers).
  Q_PROPERTY(QString serial READ serial NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  // The listed files: {name, size} with the size already written out.
  Q_PROPERTY(QVariantList files READ files NOTIFY changed)
  // "and 2 more" below the list; empty when every file is listed.
  Q_PROPERTY(QString moreFiles READ moreFiles NOTIFY changed)
  Q_PROPERTY(bool hasText READ hasText NOTIFY changed)
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(bool verified READ verified NOTIFY changed)
  Q_PROPERTY(bool canRemember READ canRemember NOTIFY changed)
public:
  explicit OfferPrompt(ServerNotifier &server, QObject *parent = nullptr);

  bool pending() const { return m_offer.has_value(); }
  QString serial() const;
  QString title() const;
  QVariantList files() const;
  QString moreFiles() const;
  bool hasText() const { return m_offer && m_offer->text.has_value(); }
  QString text() const;
  bool verified() const { return m_offer && m_offer->verified; }
  bool canRemember() const { return m_offer && m_offer->canRemember; }

  // The answers; a serial that is not the pending offer's does nothing.
  Q_INVOKABLE void decline(const QString &serial);
  // `always`: the sender becomes a known device (only when it can be remembered).
  Q_INVOKABLE void accept(const QString &serial, bool always);

  // "host2 wants to send you 3 files (12.4 MB)", "... you a.txt (1.2 KB)",
  // "... you a text".
  static QString titleOf(const IncomingOffer &offer);
  // "and 2 more" when the offer has more files than it lists, else empty.
  static QString moreFilesOf(const IncomingOffer &offer);

  static void setInstance(OfferPrompt *instance);
  static OfferPrompt *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

Q_SIGNALS:
  void changed();

private:
  void follow();
  void answer(const QString &serial, OfferAnswer answer);

  ServerNotifier &m_server;
  std::optional<IncomingOffer> m_offer;
  static QPointer<OfferPrompt> s_instance;
};

// Qt 6.4 builds a QML singleton with its default constructor when it has
// one, ignoring create(): there must be none, or QML gets an empty copy.
static_assert(!std::is_default_constructible_v<OfferPrompt>);
