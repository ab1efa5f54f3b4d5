#pragma once

// A peer's receive side on one loopback address, answering the info,
// send-request, send and cancel routes the way a test scripts it, and
// recording everything it is sent.

#include "model/info_dto.h"
#include "model/send_request_dto.h"
#include "net/https_server.h"
#include "net/security_context.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>

class FakeReceiver final {
public:
  enum class Answer {
    acceptAll,  // a token for every item not named in skipNames
    declined,   // {"status":"declined"}
    empty,      // {}
    badRequest, // 400 "Bad Request"
    notJson,    // 200 with a plain-text body
    raw,        // rawStatus with rawContentType (none when empty) and rawBody
    badToken,   // every item "accepted" with a number for its token
  };

  struct Upload {
    QString requestId;
    QString fileId;
    QString token;
    QStringList queryKeys; // in the order sent
    QByteArray contentLength;
    qint64 received = 0;
    int chunks = 0;
    QByteArray body; // kept up to kKeptBodyBytes
    QByteArray sha256;
    bool complete = false;
    bool broken = false; // the sender went away mid-body
    int status = 0;      // what it was answered; 0 while running
  };

  // Shared with the route handlers, which may outlive the server.
  struct Script {
    // info route
    InfoDto info{QStringLiteral("receiver"), QStringLiteral("receiver-token"), DeviceType::android};
    int infoStatus = 200;
    // Whether the info answer says it takes folders.
    bool relativePaths = false;
    int infoDelayMs = 0;
    int infoCalls = 0;
    QStringList infoDeviceTokens;
    // send-request route
    Answer answer = Answer::acceptAll;
    int rawStatus = 200;
    QByteArray rawContentType;
    QByteArray rawBody;
    QSet<QString> skipNames;
    QList<SendRequestDto> requests;
    QList<QByteArray> requestBodies;
    QHash<QString, QString> tokens; // item id → issued token
    QHash<QString, QString> names;  // item id → offered name
    // send route
    QSet<QString> failNames;                       // answered 500 once read
    QByteArray failBody = "Internal Server Error"; // the body of those 500s
    bool stallUploads = false;                     // stop reading after the first chunk until a cancel arrives
    QList<Upload> uploads;
    // cancel route
    int cancels = 0;
    QStringList events; // "info", "send-request", "send <name>", "cancel" in arrival order
    // Bumped by reset(): handlers still running from before stop recording.
    int epoch = 0;
  };

  static constexpr qint64 kKeptBodyBytes = 1024 * 1024;

  // Listens on `address`; port 0 picks a free one. Throws when it cannot.
  // Without an identity of its own it presents one shared by every fake.
  explicit FakeReceiver(const QString &address = QStringLiteral("127.0.0.1"), quint16 port = 0,
                        const SecurityContextResult *identity = nullptr);
  ~FakeReceiver();

  QString address() const { return m_address; }
  quint16 port() const;
  Script &script() { return *m_script; }
  // A fresh script; uploads still running from before are dropped unanswered.
  void reset();
  Script *operator->() { return m_script.get(); }
  // The upload of the item offered under that name; null when there is none.
  const Upload *uploadOf(const QString &fileName) const;

private:
  QString m_address;
  std::shared_ptr<Script> m_script;
  std::unique_ptr<HttpsServer> m_server;
};
