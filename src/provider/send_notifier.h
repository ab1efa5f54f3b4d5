#pragma once

#include "model/cross_file.h"
#include "model/send_state.h"

#include <QCoroTask>
#include <QList>
#include <QObject>

#include <functional>
#include <optional>

class DeviceInfoNotifier;
class HttpClient;
class ProgressNotifier;
class SSDPNotifier;

// The send session: finds an address at which the peer answers, offers every
// item in one send request and uploads the accepted ones one after another.
// One per process; a new session replaces the state of the previous one.
class SendNotifier final : public QObject {
  Q_OBJECT
public:
  // `probeClient` answers the info probes; `transferClient` carries the send
  // request, the uploads and the cancel.
  SendNotifier(DeviceInfoNotifier &deviceInfo, SSDPNotifier &ssdp, HttpClient &transferClient, HttpClient &probeClient,
               ProgressNotifier &progress, QObject *parent = nullptr);
  ~SendNotifier() override;

  // None: no session.
  const std::optional<SendState> &state() const { return m_state; }

  // Ends when the session has ended. A client error ends the session as
  // finishedWithErrors; any other failure (an answer that is not a JSON
  // object) ends it with no state (the tile goes back to rest) and is thrown
  // for the caller to show.
  QCoro::Task<> startSession(QList<CrossFile> items, Device target, std::function<void()> onSendFinished = {});
  // The cancel button: only once an address has been chosen. The session is
  // marked cancelled at once; the task ends when the receiver has been told
  // (callers that do not need to know may drop it).
  QCoro::Task<> cancelSend();
  // After a finished session's tile animation: clears a finished state, a turn later.
  void resetState();

  QCoro::Task<> _send(HttpClient &client, QString address, Device target, IdMap<SendingFile> files, QString requestId,
                      std::function<void()> onSendFinished);
  // Tells the receiver the session is over; every error is ignored.
  QCoro::Task<> _cancelAPi();

Q_SIGNALS:
  // The state was replaced (it may now be none).
  void changed();
  // The client error that ended the session (the send request failed).
  void sessionFailed(const QString &error);
  // An upload failed; the session goes on with the next item.
  void fileFailed(const QString &fileId, const QString &error);
  // The items were offered within folders, and the receiver does not take
  // folders: each goes under its own name.
  void foldersFlattened();

private:
  void publish(std::optional<SendState> state);

  DeviceInfoNotifier &m_deviceInfo;
  SSDPNotifier &m_ssdp;
  HttpClient &m_transferClient;
  HttpClient &m_probeClient;
  ProgressNotifier &m_progress;
  std::optional<SendState> m_state;
  // SHA-256 of the certificate the current session's receiver must present;
  // empty while its server has proved nothing.
  QByteArray m_certificate;
};
