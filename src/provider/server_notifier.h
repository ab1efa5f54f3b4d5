#pragma once

#include "model/device.h"
#include "model/incoming_offer.h"
#include "model/known_device.h"
#include "model/receive_state.h"
#include "net/http_router.h"
#include "net/https_server.h"
#include "provider/one_shot.h"

#include <QCoroTask>
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class DeviceIdentity;
struct ClaimCheck;
class DeviceInfoNotifier;
class HttpClient;
class Platform;
class ProgressNotifier;
class SSDPNotifier;
class ServerUi;
class SettingsNotifier;
class TrustDeviceNotifier;

// More files than this in one send request are refused (413) before the
// request is read any further: beyond it, accepting and tracking the items
// costs more than any real transfer needs.
inline constexpr qsizetype kMaxFilesPerRequest = 10000;
// The device route's body: a device record, far below the JSON body cap.
inline constexpr qint64 kMaxDeviceBodyBytes = 64 * 1024;

// Item id → accepted name: what the receiver decided about a send request.
using ReceiveDecision = IdMap<QString>;
// Carries one decision (none: refused as a whole) from the acceptance to the
// send-request handler that waits for it.
using DecisionChannel = OneShot<std::optional<ReceiveDecision>>;

// The running transfer server and its receive session.
struct ServerState {
  QPointer<HttpsServer> httpServer;
  QString deviceName;
  int port = 0;
  // The current or most recent receive session; none before the first send
  // request and after closeSession.
  std::optional<ReceiveState> receiveState;
  // The decision channel of receiveState while it waits for its decision;
  // not part of the value (left out of equality).
  std::optional<DecisionChannel> responseHandler;

  bool operator==(const ServerState &other) const {
    return httpServer == other.httpServer && deviceName == other.deviceName && port == other.port &&
           receiveState == other.receiveState;
  }
  // The text form used in log lines.
  QString toString() const;
};

// Why the server did not start.
struct ServerStartFailure {
  // The ports it may take, all tried.
  int firstPort = 0;
  int lastPort = 0;
  // True when every one of them was in use; false for another failure
  // (the TLS identity, a port taken between the check and the bind).
  bool portsTaken = false;
  // The error as the bind or the TLS set-up gave it.
  QString error;

  bool operator==(const ServerStartFailure &) const = default;
  // The text form used in log lines.
  QString toString() const;
};

// A copy of the session in which item `id` has the given status, path and
// gallery flag, its token and name kept, and time = now.
ReceiveState fileFinished(const ReceiveState &state, const QString &id, std::optional<QString> path,
                          bool savedToGallery, FileStatus status);

// What the receive session works with besides the server. The history sink
// and the screens may be absent.
struct ServerReceiveDependencies {
  Platform &platform;
  SettingsNotifier &settings;
  ProgressNotifier &progress;
  TrustDeviceNotifier &trust;
  // Gets the whole session after every upload (the history's addFilesState).
  std::function<void(const ReceiveState &)> history;
  ServerUi *ui = nullptr;
  // Own key, proofs and known devices; none: the registry's.
  DeviceIdentity *identity = nullptr;
};

struct ServerOptions {
  // A transferring session with no upload running and none started for this
  // long is ended: its sender is not coming back.
  static constexpr std::chrono::milliseconds kStaleSessionTimeout{60000};
  // An accepted session whose sender has not begun any upload this long
  // after the acceptance gives way to a send request that waits behind it.
  static constexpr std::chrono::milliseconds kSilentSessionTimeout{5000};
  // Send requests one remote address may have waiting at once; more are
  // refused (429), so that one host cannot fill the queue ahead of others.
  static constexpr int kMaxWaitingPerAddress = 1;
  // An offer the user is asked about and does not answer is declined after this.
  static constexpr std::chrono::milliseconds kAskTimeout{60000};

  ServerLimits limits;
  std::chrono::milliseconds staleSessionTimeout = kStaleSessionTimeout;
  std::chrono::milliseconds silentSessionTimeout = kSilentSessionTimeout;
  int maxWaitingPerAddress = kMaxWaitingPerAddress;
  std::chrono::milliseconds askTimeout = kAskTimeout;
  // How often the sender of an offer being asked about is checked for
  // still being connected: one who gave up is not asked about any longer.
  std::chrono::milliseconds askedSenderCheckInterval{1000};
  // The sender's server ports tried when the registry does not know its port.
  QList<int> claimPorts;
};

// Owns the HTTPS transfer server, which starts once and listens until the
// process ends, and the receive session: one session transfers at a time,
// later send requests wait in arrival order, at most one per remote address.
class ServerNotifier final : public QObject {
  Q_OBJECT
public:
  ServerNotifier(DeviceInfoNotifier &deviceInfo, SSDPNotifier &ssdp, ServerReceiveDependencies receive,
                 ServerOptions options = {}, QObject *parent = nullptr);
  // Without a platform and settings of its own: a send request then finds no
  // destination folder (500). For servers that only answer the small routes.
  ServerNotifier(DeviceInfoNotifier &deviceInfo, SSDPNotifier &ssdp, ServerLimits limits = {},
                 QObject *parent = nullptr);
  ~ServerNotifier() override;

  const std::optional<ServerState> &state() const { return m_state; }

  // The new state, or none when a server runs already. Throws when the TLS
  // identity cannot be made or the port cannot be bound; the failure is
  // then kept as startFailure() and startFailed is emitted.
  QCoro::Task<std::optional<ServerState>> startServer();
  // Why the last start failed; none before a start and after one that worked.
  const std::optional<ServerStartFailure> &startFailure() const { return m_startFailure; }

  // Hands the decision to the send request waiting for it; does nothing when
  // there is no session or its decision is made already.
  void acceptFileRequest(std::optional<ReceiveDecision> decision);
  // Forgets the session.
  void closeSession();

  // The offer the user is being asked about ("Ask me first"); none while no
  // one is asked. Offers come one at a time: later ones wait their turn.
  const std::optional<IncomingOffer> &pendingOffer() const { return m_offer; }
  // The user's answer to the offer `serial`; an answer to an offer that is
  // no longer pending does nothing.
  void answerOffer(quint64 serial, OfferAnswer answer);

  // Request ids waiting for the current session to end, oldest first.
  const QStringList &waitList() const { return m_waitList; }
  // True while the history screen an incoming session opened is on screen.
  bool recordsScreenOpen() const { return m_recordsScreenOpen; }

Q_SIGNALS:
  void changed();
  void startFailed(const ServerStartFailure &failure);
  // pendingOffer() changed: an offer to ask about, or none any more.
  void offerChanged();
  // A send request was declined without the user (the receive setting, an
  // unknown device, no answer in time); `reason` is for people.
  void offerDeclined(const Device &sender, const QString &reason);

private:
  struct OwnedDefaults;

  ServerNotifier(DeviceInfoNotifier &deviceInfo, SSDPNotifier &ssdp, std::unique_ptr<OwnedDefaults> defaults,
                 ServerOptions options, QObject *parent);
  HttpRouter _configureRoutes(const Device &snapshot);

  QCoro::Task<HttpResponse> _ping(const HttpRequest &request, BodyStream &body);
  QCoro::Task<HttpResponse> _info(Device snapshot, const HttpRequest &request);
  QCoro::Task<HttpResponse> _device(Device snapshot, const HttpRequest &request, BodyStream &body);
  QCoro::Task<HttpResponse> _sendRequest(const HttpRequest &request, BodyStream &body);
  QCoro::Task<HttpResponse> _send(const HttpRequest &request, BodyStream &body);
  QCoro::Task<HttpResponse> _cancel(const HttpRequest &request, BodyStream &body);

  QCoro::Task<QString> _destinationDirectory();
  // The folder the session's files under the top folder `name` go to: the
  // first of them claims a free name (name, name-2, ...), later ones, also
  // those uploading at the same time, wait for that claim and share it.
  QFuture<QString> _topFolder(quint64 sessionSerial, const QString &destination, const QString &name);
  // Removes what uploads left half-written when an earlier run died.
  QCoro::Task<> _removeStaleUploads();
  void _accept();
  void _cancelBySender();
  // Releases the oldest waiting send request.
  void _endReceiveTask();
  void _onTask(const QString &requestId);
  HttpResponse _buildDeclinedResponse();
  // Connects back to the server of the token a request names, at the address it came from.
  QCoro::Task<ClaimCheck> _checkClaim(const QString &address, const QString &token);
  void _declineUnasked(const Device &sender, const QString &reason);
  void _ask(const ReceiveState &session, const ClaimCheck &claim, std::function<bool()> senderConnected);
  void _checkAskedSender();
  void _withdrawOffer();
  void _onAskTimeout();
  QCoro::Task<> _remember(KnownDevice device);
  HttpResponse _buildBreakOffResponse();

  // Replaces the session; `fresh` marks a new session rather than a change
  // of the current one. An open decision channel left behind is closed.
  void _setReceiveState(std::optional<ReceiveState> session, std::optional<DecisionChannel> channel, bool fresh);
  void _updateSession(const ReceiveState &session);
  void _handOver(const ReceiveState &session);
  void _uploadStarted();
  void _uploadEnded(quint64 sessionSerial);
  void _restartStaleTimer();
  void _onStaleSession();
  void _onSilentSession();
  // Ends the current session when it has not begun uploading, its grace
  // time is over and a send request waits for it.
  void _giveWayIfSilent();
  // Ends the transferring session whose sender has stopped: what has not
  // arrived fails, and the next waiting request goes.
  void _endAbandonedSession(const QString &why);
  // False when `ip` has as many send requests waiting as it may, each of
  // whose senders is still connected.
  bool _mayWait(const QString &ip) const;

  DeviceInfoNotifier &m_deviceInfo;
  SSDPNotifier &m_ssdp;
  std::unique_ptr<OwnedDefaults> m_defaults;
  Platform *m_platform = nullptr;
  SettingsNotifier *m_settings = nullptr;
  ProgressNotifier *m_progress = nullptr;
  TrustDeviceNotifier *m_trust = nullptr;
  std::function<void(const ReceiveState &)> m_history;
  ServerUi *m_ui = nullptr;
  ServerLimits m_limits;
  std::unique_ptr<HttpsServer> m_server;
  std::optional<ServerState> m_state;
  std::optional<ServerStartFailure> m_startFailure;
  bool m_starting = false;

  QStringList m_waitList;
  // Several requests may carry one id; they are released in order.
  QHash<QString, QList<OneShot<bool>>> m_waiters;
  bool m_recordsScreenOpen = false;
  // Tells sessions apart even when two carry the same id.
  quint64 m_sessionSerial = 0;
  // Send requests between their start and their answer.
  int m_sessionsStarting = 0;
  // Uploads running per session serial.
  QHash<quint64, int> m_runningUploads;
  // Top folder name → the claim of its folder, for session m_topFoldersSerial.
  QHash<QString, QFuture<QString>> m_topFolders;
  quint64 m_topFoldersSerial = 0;
  QTimer m_staleTimer;
  // Runs from the acceptance until the first upload begins.
  QTimer m_silentTimer;
  bool m_silentGraceOver = false;
  // The send requests each remote address has waiting: their numbers and
  // whether their senders are still connected.
  struct Waiting {
    quint64 number = 0;
    std::function<bool()> connected;
  };
  QHash<QString, QList<Waiting>> m_waitingByAddress;
  quint64 m_waitNumber = 0;
  int m_maxWaitingPerAddress = ServerOptions::kMaxWaitingPerAddress;
  DeviceIdentity *m_identity = nullptr;
  std::optional<IncomingOffer> m_offer;
  // The certificate the offer's sender presented, bound to it by "always".
  QByteArray m_offerCertificate;
  quint64 m_offerSerial = 0;
  QTimer m_askTimer;
  QTimer m_askedSenderTimer;
  std::function<bool()> m_askedSenderConnected;
  QList<int> m_claimPorts;
};
