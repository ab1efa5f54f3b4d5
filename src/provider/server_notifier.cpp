/*
 * Runs the receiving end of a transfer: an HTTPS server answers pings, info probes and posted
 * devices, takes send requests and stores the uploads. The routes feed coroutines that share one
 * m_state, so at most one session is current and later send requests queue until _endReceiveTask
 * releases them one at a time. A send request publishes a waiting session, waits on its decision
 * channel and answers with one token per accepted item; each upload then spends its token. Session
 * changes go through _setReceiveState, and m_sessionSerial tells a resumed coroutine whether its
 * session was replaced. Timers end offers nobody answers and sessions whose sender has fallen
 * silent.
 */
#include "provider/server_notifier.h"

#include "config/api_route.h"
#include "model/info_dto.h"
#include "model/offered_file_count.h"
#include "model/send_request_dto.h"
#include "net/payload_too_large.h"
#include "platform/platform.h"
#include "provider/device_identity.h"
#include "provider/device_info_notifier.h"
#include "provider/progress_notifier.h"
#include "provider/server_ui.h"
#include "provider/settings_notifier.h"
#include "provider/ssdp_notifier.h"
#include "provider/trust_device_notifier.h"
#include "ssdp/ssdp_datagram.h"
#include "utils/disk_full_error.h"
#include "utils/file_path_ext.h"
#include "utils/file_saver.h"
#include "utils/logger.h"
#include "utils/off_loop.h"

#include <QCoroFuture>
#include <QDateTime>
#include <QFile>
#include <QHostAddress>
#include <QScopeGuard>
#include <QUuid>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace {

// Log lines show this many items of a session, and this much of a text a
// peer chose; a peer's offer of thousands of items or a long name must not
// turn one log line into megabytes.
constexpr qsizetype kMaxItemsInLog = 50;
constexpr qsizetype kMaxTextInLog = 64;
// After a full disk, this much more of the upload is read and dropped, so
// that the sender, still sending, gets to read why instead of a reset
// connection; a longer rest is not worth the wait.
constexpr qint64 kMaxDrainBytes = 64 * 1024 * 1024;
// An offered relative path longer or deeper than this is saved flat: no real
// tree needs more, and the disk refuses paths not far beyond.
constexpr qsizetype kMaxRelativePathLength = 1024;
constexpr qsizetype kMaxRelativePathParts = 32;

// Stands in for an absent value in log lines and in toString results; it is never sent to a peer.
const QString kNull = QStringLiteral("null");

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

QString optionalText(const std::optional<QString> &text) { return text ? *text : kNull; }

QString optionalNumber(const std::optional<qint64> &number) { return number ? QString::number(*number) : kNull; }

// Gives "null" both when no server runs and when the server has no session, so log lines do not
// tell the two apart.
QString statusText(const std::optional<ServerState> &state) {
  if (!state || !state->receiveState)
    return kNull;
  return sessionStatusName(state->receiveState->status);
}

// "{id: status, ...}" in item order.
QString itemStatusText(const ReceiveState &session) {
  QStringList entries;
  for (const auto &[id, item] : session.files) {
    // The check comes before the append, so exactly 50 items are listed without a remark, while 53
    // items give 50 entries and then "... 3 more".
    if (entries.size() == kMaxItemsInLog) {
      entries.append(QStringLiteral("... %1 more").arg(session.files.size() - kMaxItemsInLog));
      break;
    }
    entries.append(id + QStringLiteral(": ") + fileStatusName(item.status));
  }
  return QLatin1Char('{') + entries.join(QStringLiteral(", ")) + QLatin1Char('}');
}

// A peer's text for a log line: its start and its length.
QString shortened(const QString &text) {
  if (text.size() <= kMaxTextInLog)
    return text;
  // The length given is that of the whole text: a name of 200 characters logs its first 64,
  // followed by "... (200 characters)".
  return text.left(kMaxTextInLog) + QStringLiteral("... (%1 characters)").arg(text.size());
}

bool isDottedIpv4(const QString &text) {
  QHostAddress address;
  // The canonical form only: QHostAddress also reads "1" or "0x7f.1".
  return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv4Protocol && address.toString() == text;
}

// Why a posted device is refused, or empty: the limits of announcements.
QString deviceProblem(const Device &device) {
  if (device.name.size() > ssdp::kMaxValueLength)
    return QStringLiteral("a name of %1 characters").arg(device.name.size());
  // An empty token is refused because the token is what identifies a device, while an empty name
  // passes. Sizes count UTF-16 units, as QString does, not bytes.
  if (device.token.isEmpty() || device.token.size() > ssdp::kMaxValueLength)
    return QStringLiteral("a token of %1 characters").arg(device.token.size());
  if (device.ip.size() > ssdp::kMaxAddresses)
    return QStringLiteral("%1 addresses").arg(device.ip.size());
  for (const QString &address : device.ip) {
    if (!isDottedIpv4(address))
      return QStringLiteral("the address ") + shortened(address);
  }
  return {};
}

QString sessionText(const ReceiveState &session) {
  // The sender's name and token are whatever it chose to send.
  Device sender = session.sender;
  // Shortened on a copy, so the session itself keeps the full name and token that later
  // comparisons need.
  sender.name = shortened(sender.name);
  sender.token = shortened(sender.token);
  return QStringLiteral("ReceiveState(id: %1, status: %2, sender: %3, files: %4, startTime: %5, endTime: %6, "
                        "destinationDirectory: %7)")
      .arg(shortened(session.id), sessionStatusName(session.status), sender.toString(), itemStatusText(session),
           optionalNumber(session.startTime), optionalNumber(session.endTime), session.destinationDirectory);
}

// Queue and sending are the states still open. _send ends the session once no item is in them, so
// skipped must count as final or a partly accepted offer would never finish.
bool isFinal(FileStatus status) {
  return status == FileStatus::finished || status == FileStatus::skipped || status == FileStatus::failed;
}

// Text items carry their whole content in the preview; the saved copy is not kept.
bool keepsTextInPreview(const FileDto &file) {
  // Stricter than isTextItem, which also takes an empty preview: such an item is shown to the user
  // as a text, but its saved file stays on disk because the preview holds nothing to replace it.
  return (file.fileType == FileType::textPreview || file.fileType == FileType::textLink) && file.preview &&
         !file.preview->isEmpty();
}

std::optional<QString> queryValue(const QUrlQuery &query, const QString &name) {
  // Tells a missing parameter from an empty one: "token=" yields an empty string, no "token" at
  // all yields nullopt, and _send refuses only the latter as missing.
  if (!query.hasQueryItem(name))
    return std::nullopt;
  return query.queryItemValue(name, QUrl::FullyDecoded);
}

// Reads the rest of the body up to kMaxDrainBytes; a broken body ends it too.
QCoro::Task<> drain(BodyStream &body) {
  qint64 dropped = 0;
  try {
    // The limit is tested before each read, so the total may pass it by part of one chunk. An
    // empty optional marks the regular end of the body.
    while (dropped <= kMaxDrainBytes) {
      const std::optional<QByteArray> chunk = co_await body.next();
      if (!chunk)
        break;
      dropped += chunk->size();
    }
  } catch (const BodyStreamError &) {
    // The sender has gone; nobody is left to read the answer.
  }
}

HttpResponse badRequest() { return HttpResponse::text(400, "Bad Request"); }
HttpResponse payloadTooLarge() { return HttpResponse::text(413, "Payload Too Large"); }
// One sender waits already from that address.
HttpResponse tooManyRequests() { return HttpResponse::text(429, "Too Many Requests"); }
HttpResponse internalError() { return HttpResponse::text(500, "Internal Server Error"); }
// What senders show as "Declined".
HttpResponse declined() { return HttpResponse::json(200, ordered_json{{"status", "declined"}}); }

// Words for the log only; the decisions in _sendRequest use the fields of the claim. The
// unanswered case is tested first, because known and certificate mean something only once a server
// has answered.
QString claimText(const ClaimCheck &claim) {
  if (!claim.answered)
    return claim.knownTokenMismatch ? QStringLiteral("a known token, but no server there answers as it")
                                    : QStringLiteral("no server there answers as it");
  if (claim.known)
    return QStringLiteral("a known device, certificate matches");
  if (claim.knownTokenMismatch)
    return QStringLiteral("a known token, but another certificate");
  return QStringLiteral("answers as it; not a known device");
}

bool isTextItem(const FileDto &file) {
  return (file.fileType == FileType::textPreview || file.fileType == FileType::textLink) && file.preview;
}

// What the user is asked about: the files by name and size, the first text.
IncomingOffer offerOf(const ReceiveState &session, const ClaimCheck &claim) {
  IncomingOffer offer;
  offer.sender = session.sender;
  offer.verified = claim.answered && !claim.knownTokenMismatch;
  // Remembering stores token and certificate together, so both must be present, and a sender whose
  // known token came with another certificate is ruled out through verified.
  offer.canRemember = offer.verified && !claim.certificate.isEmpty() && !session.sender.token.isEmpty();
  for (const auto &[id, item] : session.files) {
    if (isTextItem(item.file)) {
      // Only the first text is shown, cut to the shown length. Text items leave the loop here, so
      // they add neither to the file count nor to the total size.
      if (!offer.text)
        offer.text = item.file.preview->left(IncomingOffer::kShownTextLength);
      continue;
    }
    ++offer.fileCount;
    // The size is the sender's own claim; a negative one counts as zero so that it cannot lower
    // the total shown for the other files.
    offer.totalBytes += std::max<qint64>(0, item.file.size);
    // Caps only the list of names. The count and the total above go on over all files, so they can
    // exceed what the list shows.
    if (offer.files.size() < IncomingOffer::kListedFiles)
      offer.files.append({item.file.fileName, item.file.size});
  }
  return offer;
}
// Still the status peers rely on for a failed save, with the reason they can show.
HttpResponse diskFull() { return HttpResponse::text(500, kNoSpaceLeftMessage); }

} // namespace

QString ServerState::toString() const {
  return QStringLiteral("ServerState(httpServer: %1, deviceName: %2, port: %3, receiveState: %4)")
      .arg(httpServer ? QStringLiteral("HttpsServer") : kNull, deviceName, QString::number(port),
           receiveState ? sessionText(*receiveState) : kNull);
}

QString ServerStartFailure::toString() const {
  const QString ports = QStringLiteral("%1-%2").arg(firstPort).arg(lastPort);
  if (portsTaken)
    return QStringLiteral("none of ports %1 is free (%2)").arg(ports, error);
  return QStringLiteral("%1 (ports %2)").arg(error, ports);
}

// Works on a copy and returns it; the caller has to publish the result. An unknown id gives back
// an unchanged copy. The loop must stop at the match, because path is moved into that item and
// would be spent for a second one.
ReceiveState fileFinished(const ReceiveState &state, const QString &id, std::optional<QString> path,
                          bool savedToGallery, FileStatus status) {
  ReceiveState next = state;
  for (auto &[key, item] : next.files) {
    if (key != id)
      continue;
    item.status = status;
    item.path = std::move(path);
    item.savedToGallery = savedToGallery;
    item.time = nowMs();
    break;
  }
  return next;
}

// What a server built without receive dependencies uses instead.
struct ServerNotifier::OwnedDefaults {
  SettingsNotifier settings;
  ProgressNotifier progress;
  // An empty function as the store source. These defaults bring no platform either, so a server
  // built with them finds a destination only if the settings name one.
  TrustDeviceNotifier trust{std::function<RecordStore *()>()};
};

// Both public constructors delegate here. With defaults the three receive pointers are set from
// them; the constructor taking receive dependencies passes null and sets the pointers itself once
// this body has run, so nothing here may use them.
ServerNotifier::ServerNotifier(DeviceInfoNotifier &deviceInfo, SSDPNotifier &ssdp,
                               std::unique_ptr<OwnedDefaults> defaults, ServerOptions options, QObject *parent)
    : QObject(parent), m_deviceInfo(deviceInfo), m_ssdp(ssdp), m_defaults(std::move(defaults)),
      m_limits(options.limits), m_maxWaitingPerAddress(options.maxWaitingPerAddress) {
  if (m_defaults) {
    m_settings = &m_defaults->settings;
    m_progress = &m_defaults->progress;
    m_trust = &m_defaults->trust;
  }
  m_identity = &m_ssdp.identity();
  m_claimPorts = options.claimPorts;
  // Without ports given by the options, a sender's claim is checked on the whole range a server of
  // this program may listen on, both ends included.
  if (m_claimPorts.isEmpty()) {
    for (int port = m_deviceInfo.firstServerPort(); port <= DeviceInfoNotifier::lastServerPort(); ++port)
      m_claimPorts.append(port);
  }
  m_askTimer.setSingleShot(true);
  m_askTimer.setInterval(options.askTimeout);
  connect(&m_askTimer, &QTimer::timeout, this, &ServerNotifier::_onAskTimeout);
  // The only repeating timer of the four: it polls whether the sender is still connected for as
  // long as an offer is open, and _withdrawOffer stops it.
  m_askedSenderTimer.setInterval(options.askedSenderCheckInterval);
  connect(&m_askedSenderTimer, &QTimer::timeout, this, &ServerNotifier::_checkAskedSender);
  m_staleTimer.setSingleShot(true);
  m_staleTimer.setInterval(options.staleSessionTimeout);
  connect(&m_staleTimer, &QTimer::timeout, this, &ServerNotifier::_onStaleSession);
  m_silentTimer.setSingleShot(true);
  m_silentTimer.setInterval(options.silentSessionTimeout);
  connect(&m_silentTimer, &QTimer::timeout, this, &ServerNotifier::_onSilentSession);
}

ServerNotifier::ServerNotifier(DeviceInfoNotifier &deviceInfo, SSDPNotifier &ssdp, ServerReceiveDependencies receive,
                               ServerOptions options, QObject *parent)
    : ServerNotifier(deviceInfo, ssdp, nullptr, options, parent) {
  m_platform = &receive.platform;
  m_settings = &receive.settings;
  m_progress = &receive.progress;
  m_trust = &receive.trust;
  m_history = std::move(receive.history);
  m_ui = receive.ui;
  // An identity passed in replaces the one taken from m_ssdp by the delegated constructor; null
  // keeps that one.
  if (receive.identity)
    m_identity = receive.identity;
}

ServerNotifier::ServerNotifier(DeviceInfoNotifier &deviceInfo, SSDPNotifier &ssdp, ServerLimits limits, QObject *parent)
    : ServerNotifier(deviceInfo, ssdp, std::make_unique<OwnedDefaults>(), ServerOptions{.limits = limits}, parent) {}

ServerNotifier::~ServerNotifier() = default;

QCoro::Task<std::optional<ServerState>> ServerNotifier::startServer() {
  // m_state is set only after listening has begun, so m_starting has to cover the awaits before
  // it; otherwise a second call during initDevice would start a second server. Such a call gets
  // nullopt and no signal.
  if (m_state || m_starting) {
    logger.info(QStringLiteral("Server already running"));
    co_return std::nullopt;
  }
  m_starting = true;
  try {
    const Device snapshot = co_await m_deviceInfo.initDevice();
    HttpRouter router = _configureRoutes(snapshot);
    logger.info(QStringLiteral("Starting server..."));
    // The same key at every start: known devices recognise this one by it.
    const SecurityContextResult identity = co_await m_identity->loadOwnIdentity();
    auto server = std::make_unique<HttpsServer>(std::move(router), m_limits);
    server->listen(QHostAddress(QStringLiteral("0.0.0.0")), static_cast<quint16>(snapshot.port), identity);
    // Both members are set only after listen has returned, so a start that throws leaves no
    // half-built state and can be tried again. The state holds a plain pointer to the server,
    // while m_server owns it.
    m_server = std::move(server);
    m_state = ServerState{m_server.get(), snapshot.name, snapshot.port, std::nullopt, std::nullopt};
  } catch (const std::exception &error) {
    // Cleared before the signal and the rethrow, so that a listener or the awaiting caller may
    // start again at once. The failure is reported both ways: through startFailed and as the
    // exception itself.
    m_starting = false;
    m_startFailure = ServerStartFailure{.firstPort = m_deviceInfo.firstServerPort(),
                                        .lastPort = DeviceInfoNotifier::lastServerPort(),
                                        .portsTaken = !m_deviceInfo.freePortFound(),
                                        .error = QString::fromLocal8Bit(error.what())};
    Q_EMIT startFailed(*m_startFailure);
    throw;
  } catch (...) {
    m_starting = false;
    throw;
  }
  m_starting = false;
  m_startFailure.reset();
  Q_EMIT changed();
  logger.info(QStringLiteral("Server started. (Port: ") + QString::number(m_state->port) + QLatin1Char(')'));
  // Not awaited: a QCoro task starts running at once and goes on when its handle is dropped, so
  // clearing old uploads does not delay the result of the start.
  _removeStaleUploads();
  // A copy by name: GCC 12 moves from a member named in co_return.
  std::optional<ServerState> started = m_state;
  co_return started;
}

// The info and device routes carry the device as it was when the server started, while the other
// handlers read m_state on each request. The lambdas capture this without a guard, so the router
// relies on living no longer than this object.
HttpRouter ServerNotifier::_configureRoutes(const Device &snapshot) {
  HttpRouter router;
  router.add("GET", apiRoutePath(ApiRoute::ping),
             [this](const HttpRequest &request, BodyStream &body) { return _ping(request, body); });
  router.add("GET", apiRoutePath(ApiRoute::info),
             [this, snapshot](const HttpRequest &request, BodyStream &) { return _info(snapshot, request); });
  router.add("POST", apiRoutePath(ApiRoute::device), [this, snapshot](const HttpRequest &request, BodyStream &body) {
    return _device(snapshot, request, body);
  });
  router.add("POST", apiRoutePath(ApiRoute::sendRequest),
             [this](const HttpRequest &request, BodyStream &body) { return _sendRequest(request, body); });
  router.add("POST", apiRoutePath(ApiRoute::send),
             [this](const HttpRequest &request, BodyStream &body) { return _send(request, body); });
  router.add("POST", apiRoutePath(ApiRoute::cancel),
             [this](const HttpRequest &request, BodyStream &body) { return _cancel(request, body); });
  return router;
}

QCoro::Task<HttpResponse> ServerNotifier::_ping(const HttpRequest &, BodyStream &) {
  co_return HttpResponse::empty(200);
}

// Takes the snapshot by value because this is a coroutine: the copy lives in its own frame and
// does not depend on the lambda that called it.
QCoro::Task<HttpResponse> ServerNotifier::_info(Device snapshot, const HttpRequest &request) {
  const InfoDto info{snapshot.name, snapshot.token, snapshot.deviceType};
  // A prober sends its own token: an address that answers with ours is our own.
  if (request.query.hasQueryItem(QStringLiteral("deviceToken")) &&
      request.query.queryItemValue(QStringLiteral("deviceToken"), QUrl::FullyDecoded) == snapshot.token)
    co_return HttpResponse::text(400, "Bad Request");
  ordered_json answer = info.toJson();
  // Senders offer folders only to instances that say they take them.
  answer[kRelativePathsMember] = true;
  co_return HttpResponse::json(200, answer);
}

QCoro::Task<HttpResponse> ServerNotifier::_device(Device snapshot, const HttpRequest &request, BodyStream &body) {
  QByteArray text;
  try {
    // The smaller of the two limits applies, so lowering the general JSON limit below the one for
    // devices also tightens this route.
    text = co_await body.readAll(std::min(kMaxDeviceBodyBytes, m_limits.maxJsonBodyBytes));
  } catch (const PayloadTooLarge &) {
    logger.warning(QStringLiteral("server: device from %1 refused: body too large").arg(request.ip));
    co_return payloadTooLarge();
  }
  Device posted;
  try {
    posted = Device::fromJson(json_read::parse(text));
  } catch (const JsonFormatError &error) {
    logger.warning(QStringLiteral("server: device from %1 refused: %2")
                       .arg(request.ip, shortened(QString::fromUtf8(error.what()))));
    co_return badRequest();
  }
  if (const QString problem = deviceProblem(posted); !problem.isEmpty()) {
    logger.warning(QStringLiteral("server: device from %1 refused: %2").arg(request.ip, problem));
    co_return badRequest();
  }
  if (posted.token == snapshot.token)
    co_return HttpResponse::text(400, "Bad Request");
  // The address the connection came from is recorded next to the addresses the device names for
  // itself; _checkClaim later accepts either when it looks for the device's port.
  m_ssdp.updateDeviceWithRequest(posted.copyWith({.realIp = request.ip}));
  // Answers with the current device state, not the snapshot taken at the start; the snapshot
  // serves here only to recognise a post that carries our own token.
  co_return HttpResponse::json(200, m_deviceInfo.state().toJson());
}

// Runs a send request from offer to tokens: read and count, wait for a turn, apply the receive
// policy, publish a waiting session, wait for the decision, answer. Once the request has had its
// turn, an exit must see to it that the next queued request is released exactly once, either here
// or by whatever ended the session.
QCoro::Task<HttpResponse> ServerNotifier::_sendRequest(const HttpRequest &request, BodyStream &body) {
  // This object can be destroyed during any co_await, so self and m_state are tested after each
  // one before a member is touched.
  QPointer<ServerNotifier> self(this);
  const QByteArray text = co_await body.readAll(m_limits.maxJsonBodyBytes);
  if (!self || !m_state)
    co_return internalError();
  // Counted before anything is built: a huge offer costs one pass over its text.
  if (countOfferedFiles(text, kMaxFilesPerRequest).overLimit) {
    logger.warning(QStringLiteral("server: sendRequest from %1 refused: more than %2 files")
                       .arg(request.ip)
                       .arg(kMaxFilesPerRequest));
    co_return payloadTooLarge();
  }
  SendRequestDto dto;
  try {
    dto = SendRequestDto::fromJson(json_read::parse(text));
  } catch (const JsonFormatError &error) {
    logger.warning(QStringLiteral("server: sendRequest from %1 unreadable: %2")
                       .arg(request.ip, shortened(QString::fromUtf8(error.what()))));
    co_return badRequest();
  }
  const QString requestId = dto.requestId;
  logger.info(QStringLiteral("server: sendRequest: ") + shortened(requestId) + QLatin1Char(' ') + statusText(m_state));
  // Declined before it takes a place in the queue: it will never be received.
  if (m_settings->state().receivePolicy == ReceivePolicy::none) {
    // Answers with declined() and not _buildDeclinedResponse(), since this request never had a
    // turn; releasing a queued one here would let it start beside the running session.
    _declineUnasked(dto.info.toDevice(request.ip, m_state->port), QStringLiteral("receiving is off"));
    co_return declined();
  }

  // Only a session in transfer blocks newcomers. A finished or cancelled one may still be in
  // m_state for display, and the next request simply replaces it.
  const bool transferring = m_state->receiveState && m_state->receiveState->status == SessionStatus::sending;
  // A session that is still being accepted holds new requests back too:
  // started at once, a second request would replace it, and the first
  // sender's items would never arrive.
  if (!m_waitList.isEmpty() || transferring || m_sessionsStarting > 0) {
    // One waiting request per address: a host cannot fill the queue ahead of real peers.
    if (!_mayWait(request.ip)) {
      logger.info(QStringLiteral("server: sendRequest from %1 refused: a request of it waits already (%2)")
                      .arg(request.ip, shortened(requestId)));
      co_return tooManyRequests();
    }
    logger.info(QStringLiteral("server: sendRequest: 正在执行任务，进队列等待"));
    // The request id comes from the sender and may repeat, so a number of our own marks this entry
    // for removal from its address's list after the wait.
    const quint64 number = ++m_waitNumber;
    m_waitingByAddress[request.ip].append(Waiting{number, request.connectionOpen});
    m_waitList.append(requestId);
    OneShot<bool> waiter;
    // The list keeps a copy of the same one-shot channel; _onTask completes that copy and so wakes
    // the wait below. It must be stored before _giveWayIfSilent, which may end the current session
    // and release this very request.
    m_waiters[requestId].append(waiter);
    // Someone waits now: a silent session past its grace time goes.
    _giveWayIfSilent();
    co_await waiter.wait();
    if (!self || !m_state)
      co_return internalError();
    if (const auto own = m_waitingByAddress.find(request.ip); own != m_waitingByAddress.end()) {
      // The place is given up as soon as the wait ends, whatever follows, so that the address may
      // queue another request. An address without entries is removed from the map.
      own->removeIf([number](const Waiting &waiting) { return waiting.number == number; });
      if (own->isEmpty())
        m_waitingByAddress.erase(own);
    }
    // Its sender gave up while it waited: starting it would hold every later
    // request back for nothing.
    if (!request.isConnectionOpen()) {
      logger.info(QStringLiteral("server: sendRequest: sender gone, skipped ") + requestId);
      // This request has used up the release that woke it, so it must pass the turn on; otherwise
      // those behind it would wait on with no session running.
      _endReceiveTask();
      co_return badRequest();
    }
  }

  logger.info(QStringLiteral("server: sendRequest: start ") + requestId);
  // Raised until this handler returns, so new requests queue through the claim check, the folder
  // lookup and the wait for a decision. When the tokens are sent the status is already sending,
  // which holds them back from then on.
  ++m_sessionsStarting;
  const auto started = qScopeGuard([self] {
    if (self)
      --self->m_sessionsStarting;
  });
  const int port = m_state->port;
  const Device sender = dto.info.toDevice(request.ip, port);
  // The setting may have changed while the request waited.
  const ReceivePolicy policy = m_settings->state().receivePolicy;
  if (policy == ReceivePolicy::none) {
    _declineUnasked(sender, QStringLiteral("receiving is off"));
    co_return _buildDeclinedResponse();
  }
  ClaimCheck claim;
  // Other policies leave the claim at its default and go on without a question. The check contacts
  // the sender's address, so it is made only where its result matters.
  if (policy == ReceivePolicy::known || policy == ReceivePolicy::ask) {
    claim = co_await _checkClaim(request.ip, dto.info.token);
    if (!self || !m_state)
      co_return internalError();
    logger.info(QStringLiteral("server: sendRequest from %1 as %2: %3")
                    .arg(request.ip, shortened(dto.info.token), claimText(claim)));
    if (!claim.known && policy == ReceivePolicy::known) {
      _declineUnasked(sender, claim.knownTokenMismatch ? QStringLiteral("it could not prove it is the known device")
                                                       : QStringLiteral("not a known device"));
      co_return _buildDeclinedResponse();
    }
  }
  // Under the ask policy a device whose certificate matched is taken without a question; everyone
  // else goes through _ask.
  const bool ask = policy == ReceivePolicy::ask && !claim.known;
  // Called twice: first without a folder, so that the session is visible while the folder is
  // looked up, then with it. It captures by reference, which holds because both calls happen
  // inside this coroutine.
  const auto build = [&](const QString &folder) {
    ReceiveState session;
    session.id = requestId;
    session.status = SessionStatus::waiting;
    session.sender = dto.info.toDevice(request.ip, port);
    const qint64 now = nowMs();
    QHash<QString, qsizetype> index;
    session.files.reserve(dto.files.size());
    for (const auto &entry : dto.files) {
      ReceivingFile item;
      item.file = entry.second;
      item.time = now;
      putIn(session.files, index, entry.second.id, item);
    }
    session.destinationDirectory = folder;
    return session;
  };
  _setReceiveState(build(QString()), std::nullopt, true);
  if (m_state->receiveState->files.isEmpty())
    co_return _buildBreakOffResponse();

  QString folder;
  try {
    folder = co_await _destinationDirectory();
  } catch (...) {
    // The session stays waiting and must not hold anyone back: release the
    // request that queued behind this one.
    if (self && m_sessionsStarting == 1)
      _endReceiveTask();
    throw;
  }
  if (!self || !m_state)
    co_return internalError();
  logger.info(QStringLiteral("Destination Directory: ") + folder);
  DecisionChannel channel;
  _setReceiveState(build(folder), channel, true);
  // Read after the fresh publish above, which raised it. If the number differs when the wait ends,
  // a later session has taken the place of this one.
  const quint64 serial = m_sessionSerial;
  // Without a question the acceptance is put off to a later turn of the event loop, so that this
  // handler has reached its wait on the channel before the decision arrives.
  if (ask)
    _ask(*m_state->receiveState, claim, request.connectionOpen);
  else
    QTimer::singleShot(0, this, &ServerNotifier::_accept);
  if (m_ui)
    m_ui->showMainWindow();

  const std::optional<std::optional<ReceiveDecision>> delivered = co_await channel.wait();
  if (!self || !m_state)
    co_return internalError();
  // A refusal, a timeout and a vanished sender all reach this point through closeSession, which
  // removes the session and closes the channel. The response built here then releases the next
  // request.
  if (!m_state->receiveState) {
    logger.info(QStringLiteral("server sendRequest：已拒绝"));
    co_return _buildDeclinedResponse();
  }
  // Replaced by a later request or cancelled meanwhile: whatever ended it has
  // released the next request already.
  if (serial != m_sessionSerial || m_state->receiveState->status != SessionStatus::waiting) {
    logger.info(QStringLiteral("server: sendRequest: session ended before acceptance ") + requestId);
    co_return badRequest();
  }
  // The outer optional is empty when the channel closed without a value, the inner one when the
  // decision itself was "none". Both break the session off with 400, unlike an empty list, which
  // means that no item was chosen.
  const std::optional<ReceiveDecision> decision = delivered ? *delivered : std::nullopt;
  if (!decision)
    co_return _buildBreakOffResponse();
  // Nothing was chosen: the sender gets 200 with an empty object, so it has no token to upload
  // with. This path builds its response directly and therefore has to release the next request
  // itself.
  if (decision->isEmpty()) {
    closeSession();
    _endReceiveTask();
    co_return HttpResponse::json(200, ordered_json::object());
  }

  ReceiveState next = *m_state->receiveState;
  next.status = SessionStatus::sending;
  const qint64 now = nowMs();
  const QHash<QString, qsizetype> decided = indexIds(*decision);
  ordered_json tokens = ordered_json::object();
  // Appended as they are: the ids are distinct, and the object's own insert
  // would search all earlier members for each one.
  auto &members = static_cast<std::vector<std::pair<const std::string, ordered_json>> &>(
      tokens.get_ref<ordered_json::object_t &>());
  members.reserve(size_t(decided.size()));
  for (auto &[id, item] : next.files) {
    // An item named in the decision gets a fresh token and its chosen name; the rest are skipped.
    // With a, b and c offered and a and c decided, the answer holds two tokens and b counts as
    // final from the start.
    if (const auto found = decided.constFind(id); found != decided.cend()) {
      const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces);
      item.token = token;
      item.status = FileStatus::queue;
      item.desiredName = decision->at(*found).second;
      members.emplace_back(toStd(id), toStd(token));
    } else {
      item.token.reset();
      item.status = FileStatus::skipped;
      item.desiredName.reset();
    }
    item.time = now;
  }
  _updateSession(next);
  _restartStaleTimer();
  // The flag may still be set from an earlier session; left so, the first request to queue would
  // end this session before its sender had any time to begin.
  m_silentGraceOver = false;
  m_silentTimer.start();
  co_return HttpResponse::json(200, tokens);
}

// Takes one upload: check session and token, write the body to a hidden part file, move it to its
// final name, record the outcome. Several can run at once, so after the body is read the session
// is looked up again and not taken from before.
QCoro::Task<HttpResponse> ServerNotifier::_send(const HttpRequest &request, BodyStream &body) {
  QPointer<ServerNotifier> self(this);
  // Points into m_state and is valid only until _updateSession replaces it below. What is needed
  // later is therefore copied first: file, offeredName and started.
  const ReceiveState *session = m_state && m_state->receiveState ? &*m_state->receiveState : nullptr;
  if (!session || !session->sender.ip.contains(request.ip) || session->status != SessionStatus::sending) {
    logger.info(QStringLiteral("No session or wrong IP. Current status: ") + statusText(m_state));
    co_return badRequest();
  }

  const std::optional<QString> requestId = queryValue(request.query, QStringLiteral("requestId"));
  const std::optional<QString> fileId = queryValue(request.query, QStringLiteral("fileId"));
  const std::optional<QString> token = queryValue(request.query, QStringLiteral("token"));
  logger.info(QStringLiteral("server: send: requestId:") + optionalText(requestId) + QStringLiteral(" fileId:") +
              optionalText(fileId));
  if (!requestId || !fileId || !token) {
    logger.info(QStringLiteral("Missing parameters"));
    co_return badRequest();
  }
  // The request id is not compared: the item and its token identify the upload.
  const ReceivingFile *offered = findIn(session->files, *fileId);
  // A token is cleared once its upload begins, so a second upload with the same one is refused
  // here, as is any upload of a skipped item.
  if (!offered || !offered->token || *offered->token != *token) {
    logger.info(QStringLiteral("Wrong token"));
    co_return badRequest();
  }

  const FileDto file = offered->file;
  const QString offeredName = offered->desiredName.value_or(file.fileName);
  // A relative path recreates its folders; one too deep or too long for the
  // disk lands flat, as every name did before folders were offered.
  QStringList folders;
  if (FilePathStringExt::isRelativePath(offeredName) && offeredName.size() <= kMaxRelativePathLength) {
    folders = FilePathStringExt::safeRelativePath(offeredName);
    // The file name is one of the parts, so at most 31 folders above it are recreated. Clearing
    // the list sends the item down the flat branch.
    if (folders.size() > kMaxRelativePathParts)
      folders.clear();
  }
  // For parts photos, 2024, a.jpg this takes a.jpg as the name and leaves photos and 2024 as
  // folders. An empty list means that the offered name is turned into a single file name.
  const QString name = folders.isEmpty() ? FilePathStringExt::safeFileName(offeredName) : folders.takeLast();
  ReceiveState started = *session;
  for (auto &[id, item] : started.files) {
    if (id == *fileId) {
      item.status = FileStatus::sending;
      item.token.reset(); // one upload per token
    }
  }
  // The session's clock starts with its first upload. _giveWayIfSilent reads the same field: once
  // it is set, the session no longer counts as one whose sender never began.
  if (!started.startTime)
    started.startTime = nowMs();
  _updateSession(started);
  const quint64 serial = m_sessionSerial;
  _uploadStarted();

  std::optional<QString> savedPath;
  QString failure;
  bool noSpace = false;
  try {
    QString folder = started.destinationDirectory;
    // Only the top folder is claimed anew for the session; the ones below are made inside it. For
    // photos and 2024, the claim settles what photos is called on disk, and 2024 is then created
    // under that name, both off the event loop.
    if (!folders.isEmpty()) {
      // Named, not made inside the co_await: see runOffLoop.
      QFuture<QString> topFolder = _topFolder(serial, folder, folders.first());
      const QString top = co_await topFolder;
      QFuture<QString> making = runOffLoop(
          [base = folder + QLatin1Char('/') + top, below = folders.mid(1)] { return makeFoldersBelow(base, below); });
      folder = co_await making;
      if (!self || !isInsideFolder(folder, started.destinationDirectory))
        throw std::runtime_error("the item's folder is gone or outside the destination");
    }
    // Written under a hidden name beside the destination's other unfinished
    // uploads; the final one is taken only once the file is whole.
    const QString part = _createPartFile(started.destinationDirectory, name);
    logger.info(QStringLiteral("Saving ") + name + QStringLiteral(" to ") + part);
    // A named function, not a lambda temporary inside the co_await: GCC 12
    // destroys such temporaries' captures twice.
    const std::function<void(qint64)> onProgress = [progress = QPointer<ProgressNotifier>(m_progress), id = *fileId,
                                                    size = file.size](qint64 written) {
      // A size of zero would mean a division by zero; such an item gets its progress from the
      // final setProgress alone. The weak pointer covers a progress object that goes away while
      // the body is still arriving.
      if (progress && size > 0)
        progress->setProgress(id, double(written) / double(size));
    };
    co_await saveFile(part, body, onProgress);
    savedPath = co_await publishPartFile(part, folder, name);
  } catch (const DiskFullError &error) {
    // Kept apart from other failures because it alone sets noSpace, which leads to draining the
    // body and to the answer that names the reason.
    failure = QString::fromLocal8Bit(error.what());
    noSpace = true;
  } catch (const std::exception &error) {
    failure = QString::fromLocal8Bit(error.what());
  } catch (...) {
    failure = QStringLiteral("unknown error");
  }
  // Done here and not in the handler above, since C++ does not allow co_await inside a catch
  // block.
  if (noSpace)
    co_await drain(body);
  if (!self || !m_state)
    co_return internalError();
  // Uses the number saved before the upload: the session may have been replaced meanwhile, and the
  // count must fall for the one in which the upload began.
  _uploadEnded(serial);

  const bool sameSession = m_state->receiveState && serial == m_sessionSerial;
  ReceiveState updated;
  if (savedPath) {
    if (!sameSession || m_state->receiveState->status != SessionStatus::sending)
      co_return _buildBreakOffResponse();
    if (keepsTextInPreview(file)) {
      // A file that cannot be deleted is only logged; the text has arrived in the preview, so the
      // item still counts as finished.
      if (!QFile::remove(*savedPath))
        logger.warning(QStringLiteral("server: cannot delete the text file ") + *savedPath);
    }
    // Starts from the current session, not from the copy made before the upload, because other
    // uploads may have recorded their results in the meantime and would be overwritten.
    updated = fileFinished(*m_state->receiveState, *fileId, savedPath, false, FileStatus::finished);
    logger.info(QStringLiteral("Saved ") + name + QLatin1Char('.'));
  } else {
    logger.error(QStringLiteral("server provider saveFile error: ") + failure);
    if (!sameSession)
      co_return noSpace ? diskFull() : internalError(); // that session is gone; nothing left to record
    updated = fileFinished(*m_state->receiveState, *fileId, std::nullopt, false, FileStatus::failed);
  }
  // Set to full for a failed item too, so that nothing appears to be still running.
  m_progress->setProgress(*fileId, 1);

  const bool allFinal = std::all_of(updated.files.cbegin(), updated.files.cend(),
                                    [](const auto &entry) { return isFinal(entry.second.status); });
  if (allFinal) {
    const bool hasError = std::any_of(updated.files.cbegin(), updated.files.cend(),
                                      [](const auto &entry) { return entry.second.status == FileStatus::failed; });
    logger.info(QStringLiteral("server provider finish  hasError:") +
                (hasError ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(" status:") +
                itemStatusText(updated));
    updated.status = hasError ? SessionStatus::finishedWithErrors : SessionStatus::finished;
    updated.endTime = nowMs();
    // Put off to a later turn, so that the final state below is published and handed over before
    // the next request may start a session in its place.
    QTimer::singleShot(0, this, &ServerNotifier::_endReceiveTask);
    logger.info(QStringLiteral("Received all files. ") + *requestId);
  }
  _updateSession(updated);
  // Handed over after each upload, not only at the end, so the receiver of the history sees the
  // same session repeatedly with more of it done.
  if (!updated.files.isEmpty())
    _handOver(updated);

  const ReceivingFile *result = findIn(updated.files, *fileId);
  if (result && result->status == FileStatus::finished)
    co_return HttpResponse::empty(200);
  co_return noSpace ? diskFull() : internalError();
}

// Keeps the future of each claim, not its result, so uploads that run side by side share one claim
// even before it is done. With photos/a.jpg and photos/b.jpg, the second gets the future of the
// first and both files land in one folder.
QFuture<QString> ServerNotifier::_topFolder(quint64 sessionSerial, const QString &destination, const QString &name) {
  // Claims belong to one session. A new serial drops them, so a folder of the same name in the
  // next session is claimed afresh.
  if (m_topFoldersSerial != sessionSerial) {
    m_topFolders.clear();
    m_topFoldersSerial = sessionSerial;
  }
  if (const auto found = m_topFolders.constFind(name); found != m_topFolders.cend())
    return *found;
  QFuture<QString> claim = runOffLoop([destination, name] { return claimFreeFolder(destination, name); });
  m_topFolders.insert(name, claim);
  return claim;
}

// Answers 200 whether or not anything was cancelled; a request from an address that is not the
// session's sender changes nothing.
QCoro::Task<HttpResponse> ServerNotifier::_cancel(const HttpRequest &request, BodyStream &) {
  if (m_state && m_state->receiveState && m_state->receiveState->sender.ip.contains(request.ip))
    _cancelBySender();
  co_return HttpResponse::empty(200);
}

QCoro::Task<QString> ServerNotifier::_destinationDirectory() {
  // A chosen folder wins over the platform's; an empty string counts as not chosen. Throws without
  // a platform, and the callers handle that each in their own way: _sendRequest passes it on,
  // _removeStaleUploads logs it.
  if (const std::optional<QString> &chosen = m_settings->state().destination; chosen && !chosen->isEmpty())
    co_return *chosen;
  if (!m_platform)
    throw std::runtime_error("no platform to ask for the Downloads folder");
  co_return co_await getDestinationDir(*m_platform);
}

QCoro::Task<> ServerNotifier::_removeStaleUploads() {
  QString folder;
  try {
    // startServer drops this task, so nobody would receive an exception; without a folder there is
    // nothing to clear, and the server runs on.
    folder = co_await _destinationDirectory();
  } catch (const std::exception &error) {
    logger.warning(QStringLiteral("server: no folder to clear of unfinished uploads: ") +
                   QString::fromLocal8Bit(error.what()));
    co_return;
  }
  // Named, not made inside the co_await: see runOffLoop.
  QFuture<QStringList> removing = runOffLoop([folder] { return removeStalePartFiles(folder); });
  const QStringList removed = co_await removing;
  for (const QString &path : removed)
    logger.info(QStringLiteral("Removed the unfinished upload ") + path);
}

// Delivers the decision to the send request waiting on the channel. It does nothing without a
// session or once a decision has been given. A list accepts the items it names, an empty list
// accepts none, and nullopt breaks the session off.
void ServerNotifier::acceptFileRequest(std::optional<ReceiveDecision> decision) {
  if (!m_state || !m_state->receiveState || !m_state->responseHandler)
    return;
  const QString senderToken = m_state->receiveState->sender.token;
  if (!senderToken.isEmpty())
    m_trust->add(senderToken);
  // Cleared before the accepted items are set to zero, so that values left from an earlier session
  // do not remain beside them.
  m_progress->reset();
  if (decision) {
    QStringList ids;
    ids.reserve(decision->size());
    for (const auto &entry : *decision)
      ids.append(entry.first);
    m_progress->setProgressAll(ids, 0);
  }
  // One decision per session: the channel closes with it.
  DecisionChannel channel = *m_state->responseHandler;
  // Removed before completing, so that a second call finds no channel even if completing resumes
  // the waiting handler at once. The local copy keeps the channel usable until then.
  m_state->responseHandler.reset();
  channel.complete(std::move(decision));
}

// Accepts the whole offer under the names the sender gave. If the session has gone by the time
// this runs, the decision stays empty and acceptFileRequest ignores it.
void ServerNotifier::_accept() {
  ReceiveDecision decision;
  if (m_state && m_state->receiveState) {
    for (const auto &[id, item] : m_state->receiveState->files)
      decision.append({id, item.file.fileName});
  }
  acceptFileRequest(decision);
  // The flag keeps a second session from opening the screen again while it is shown. It is cleared
  // by the callback, which may come after this object is gone, hence the weak pointer.
  if (!m_recordsScreenOpen && m_ui) {
    m_recordsScreenOpen = true;
    m_ui->openHistory([self = QPointer<ServerNotifier>(this)] {
      if (self)
        self->m_recordsScreenOpen = false;
    });
  }
}

void ServerNotifier::closeSession() {
  if (!m_state)
    return;
  // Closes a channel still open, which wakes the waiting send request; that one finds no session,
  // answers declined and releases the next. Callers ending an unanswered offer therefore do not
  // call _endReceiveTask themselves.
  _setReceiveState(std::nullopt, std::nullopt, true);
}

void ServerNotifier::_cancelBySender() {
  logger.info(QStringLiteral("server: cancelBySender ") + statusText(m_state));
  if (!m_state || !m_state->receiveState)
    return;
  const SessionStatus status = m_state->receiveState->status;
  // A session that has ended keeps its result: a late cancel must neither overwrite finished nor
  // release a second queued request.
  if (status != SessionStatus::waiting && status != SessionStatus::sending)
    return;
  ReceiveState next = *m_state->receiveState;
  next.status = SessionStatus::canceledBySender;
  // Cancelled before the answer: the send request stops waiting for one
  // (its channel closes), and no one is asked any more.
  _setReceiveState(next, std::nullopt, false);
  _endReceiveTask();
  logger.info(QStringLiteral("server: cancelBySender result ") + m_state->toString());
}

// Releases the oldest waiting request, one for each call, and does nothing on an empty queue.
// Callers pair it with the end of a session or a turn; an extra call would start a request beside
// a running session.
void ServerNotifier::_endReceiveTask() {
  if (m_waitList.isEmpty())
    return;
  const QString requestId = m_waitList.takeFirst();
  // The task stream delivers on a later turn, as a stream event would.
  QMetaObject::invokeMethod(
      this, [this, requestId] { _onTask(requestId); }, Qt::QueuedConnection);
}

void ServerNotifier::_onTask(const QString &requestId) {
  logger.info(QStringLiteral("server: task stream listen: ") + requestId);
  const auto found = m_waiters.find(requestId);
  if (found == m_waiters.end())
    return;
  // Requests that share an id wake in order of arrival. A list is erased as soon as it is empty,
  // so one found in the map has an element to take.
  OneShot<bool> waiter = found->takeFirst();
  if (found->isEmpty())
    m_waiters.erase(found);
  waiter.complete(true);
}

// For requests that already had their turn: it releases the next one along with the answer. One
// refused before queueing uses declined() instead.
HttpResponse ServerNotifier::_buildDeclinedResponse() {
  _endReceiveTask();
  return declined();
}

QCoro::Task<ClaimCheck> ServerNotifier::_checkClaim(const QString &address, const QString &token) {
  // The registry's port for that token first, if it lists it there.
  QList<int> ports;
  for (const Device &device : m_ssdp.state()) {
    if (device.token == token && (device.ip.contains(address) || device.realIp == address))
      ports.append(device.port);
  }
  // Adds the remaining ports without repeating any. If the registry lists the device at 5002 and
  // the claim ports are 5001 to 5003, they are tried as 5002, 5001, 5003; a registry port outside
  // that range still comes first.
  for (const int port : std::as_const(m_claimPorts)) {
    if (!ports.contains(port))
      ports.append(port);
  }
  co_return co_await m_identity->checkClaim(m_ssdp.probeClient(), address, token, ports, m_deviceInfo.state().token);
}

// Only logs and tells listeners; the caller still has to answer the sender and release the queue
// where that applies.
void ServerNotifier::_declineUnasked(const Device &sender, const QString &reason) {
  logger.info(QStringLiteral("server: sendRequest from %1 (%2) declined: %3")
                  .arg(sender.ip.value(0), shortened(sender.name), reason));
  Q_EMIT offerDeclined(sender, reason);
}

void ServerNotifier::_ask(const ReceiveState &session, const ClaimCheck &claim, std::function<bool()> senderConnected) {
  IncomingOffer offer = offerOf(session, claim);
  // Each offer gets its own number, so that an answer given to an earlier question cannot decide
  // this one.
  offer.serial = ++m_offerSerial;
  // Matches the timer started below, so a countdown shown to the user ends when the offer is
  // declined.
  offer.deadline = nowMs() + m_askTimer.interval();
  m_offer = std::move(offer);
  m_offerCertificate = claim.certificate;
  logger.info(QStringLiteral("server: asking about %1 files and %2 from %3 (%4)")
                  .arg(m_offer->fileCount)
                  .arg(m_offer->text ? QStringLiteral("a text") : QStringLiteral("no text"),
                       m_offer->sender.ip.value(0), shortened(m_offer->sender.name)));
  m_askTimer.start();
  m_askedSenderConnected = std::move(senderConnected);
  // Without a way to ask about the connection the sender counts as present, and only the answer
  // timeout limits the wait.
  if (m_askedSenderConnected)
    m_askedSenderTimer.start();
  Q_EMIT offerChanged();
}

void ServerNotifier::_checkAskedSender() {
  if (!m_offer || !m_askedSenderConnected || m_askedSenderConnected())
    return;
  logger.info(QStringLiteral("server: the sender of the offer being asked about has gone"));
  // Withdrawn first, so that no question stays open for a session being closed; the withdrawal
  // made again through closeSession then finds no offer and emits nothing.
  _withdrawOffer();
  // Nobody is left to read the answer; the next request gets its turn.
  closeSession();
}

void ServerNotifier::_withdrawOffer() {
  // Many session changes pass through here without an offer open; leaving early keeps offerChanged
  // to real changes.
  if (!m_offer)
    return;
  m_offer.reset();
  m_offerCertificate.clear();
  m_askTimer.stop();
  m_askedSenderTimer.stop();
  m_askedSenderConnected = nullptr;
  Q_EMIT offerChanged();
}

void ServerNotifier::answerOffer(quint64 serial, OfferAnswer answer) {
  // An answer that comes after a timeout, a cancel or a newer offer is dropped: if offer 4 is
  // answered while offer 5 is open, nothing happens.
  if (!m_offer || m_offer->serial != serial)
    return;
  // Copied because _withdrawOffer clears both the offer and its certificate, and both are still
  // needed below.
  const IncomingOffer offer = *m_offer;
  const QByteArray certificate = m_offerCertificate;
  _withdrawOffer();
  if (answer == OfferAnswer::decline) {
    logger.info(QStringLiteral("server: the user declined the offer from ") + shortened(offer.sender.name));
    closeSession();
    return;
  }
  // If the device cannot be remembered, acceptAlways acts as a plain acceptance of this one offer.
  // Saving is not awaited, so the transfer does not wait for it.
  if (answer == OfferAnswer::acceptAlways && offer.canRemember)
    _remember(KnownDevice{offer.sender.token, certificate, offer.sender.name, QDateTime::currentDateTimeUtc()});
  logger.info(QStringLiteral("server: the user accepted the offer from ") + shortened(offer.sender.name));
  _accept();
}

// Takes the device by value, since the task outlives the call. Errors are caught here because the
// caller drops the task; the accepted transfer goes on even if the device is not stored.
QCoro::Task<> ServerNotifier::_remember(KnownDevice device) {
  try {
    co_await m_identity->addKnownDevice(std::move(device));
  } catch (const std::exception &error) {
    logger.error(QStringLiteral("server: cannot remember the device: ") + QString::fromLocal8Bit(error.what()));
  }
}

void ServerNotifier::_onAskTimeout() {
  if (!m_offer)
    return;
  // Copied before the offer is withdrawn, which would destroy it. Closing the session at the end
  // then makes the waiting request answer declined.
  const Device sender = m_offer->sender;
  _withdrawOffer();
  _declineUnasked(sender, QStringLiteral("no answer within %1 s").arg(m_askTimer.interval() / 1000));
  closeSession();
}

HttpResponse ServerNotifier::_buildBreakOffResponse() {
  _endReceiveTask();
  return badRequest();
}

// Replaces session and channel together and keeps the rest of the server state. It needs m_state
// to be set. A fresh session raises the serial, which makes coroutines of the former one see that
// they were replaced; an update of the same session must pass false.
void ServerNotifier::_setReceiveState(std::optional<ReceiveState> session, std::optional<DecisionChannel> channel,
                                      bool fresh) {
  // A handler still waiting on the old channel must not wait for ever.
  if (m_state->responseHandler && !(channel && *channel == *m_state->responseHandler))
    m_state->responseHandler->close();
  // An offer is asked about only while its session waits for the answer.
  if (fresh || !session || session->status != SessionStatus::waiting)
    _withdrawOffer();
  ServerState next = *m_state;
  next.receiveState = std::move(session);
  next.responseHandler = std::move(channel);
  if (fresh)
    ++m_sessionSerial;
  m_state = std::move(next);
  _restartStaleTimer();
  Q_EMIT changed();
}

void ServerNotifier::_updateSession(const ReceiveState &session) {
  // Passing the current channel back keeps it open, so a handler waiting on it is not disturbed.
  _setReceiveState(session, m_state->responseHandler, false);
}

void ServerNotifier::_handOver(const ReceiveState &session) {
  if (m_history)
    m_history(session);
}

void ServerNotifier::_uploadStarted() {
  // Counted by session serial, since an upload of a replaced session may still be running and must
  // not make the new one look busy.
  ++m_runningUploads[m_sessionSerial];
  m_silentTimer.stop();
  _restartStaleTimer();
}

void ServerNotifier::_uploadEnded(quint64 sessionSerial) {
  const auto found = m_runningUploads.find(sessionSerial);
  // Sessions without running uploads are removed, so the map does not grow with each session; a
  // missing entry reads as zero elsewhere.
  if (found != m_runningUploads.end() && --found.value() <= 0)
    m_runningUploads.erase(found);
  _restartStaleTimer();
}

void ServerNotifier::_restartStaleTimer() {
  // Starting a QTimer that already runs begins its interval again, so each change of the session
  // and each start or end of an upload puts the deadline off.
  if (m_state && m_state->receiveState && m_state->receiveState->status == SessionStatus::sending)
    m_staleTimer.start();
  else
    m_staleTimer.stop();
}

void ServerNotifier::_onStaleSession() {
  if (!m_state || !m_state->receiveState || m_state->receiveState->status != SessionStatus::sending)
    return;
  // The end of a running upload starts the wait anew.
  if (m_runningUploads.value(m_sessionSerial) > 0)
    return;
  _endAbandonedSession(QStringLiteral("idle for %1 ms").arg(qint64(m_staleTimer.interval())));
}

void ServerNotifier::_onSilentSession() {
  // The flag stays set when nobody is waiting yet; the next request to queue calls
  // _giveWayIfSilent itself and then ends the session at once.
  m_silentGraceOver = true;
  _giveWayIfSilent();
}

void ServerNotifier::_giveWayIfSilent() {
  // Alone, a sender slow to begin keeps its session: only a waiting one needs the room.
  if (!m_silentGraceOver || m_waitList.isEmpty() || !m_state || !m_state->receiveState)
    return;
  const ReceiveState &session = *m_state->receiveState;
  // A session that has ever begun an upload is left to the stale timer; only one that has tokens
  // but no upload gives way here.
  if (session.status != SessionStatus::sending || session.startTime || m_runningUploads.value(m_sessionSerial) > 0)
    return;
  // A request whose sender has left waits for nothing.
  const bool someoneConnected =
      std::any_of(m_waitingByAddress.cbegin(), m_waitingByAddress.cend(), [](const QList<Waiting> &waiting) {
        return std::any_of(waiting.cbegin(), waiting.cend(),
                           [](const Waiting &one) { return !one.connected || one.connected(); });
      });
  if (!someoneConnected)
    return;
  _endAbandonedSession(
      QStringLiteral("no upload begun within %1 ms, and a sender waits").arg(qint64(m_silentTimer.interval())));
}

// Ends a session in transfer from our side, with finishedWithErrors. Both callers have made sure
// that a session exists, is in status sending and has no running upload; the history still gets
// what arrived before.
void ServerNotifier::_endAbandonedSession(const QString &why) {
  ReceiveState next = *m_state->receiveState;
  logger.warning(QStringLiteral("server: session %1 %2, ending it").arg(shortened(next.id), why));
  const qint64 now = nowMs();
  QStringList lost;
  for (auto &[id, item] : next.files) {
    // No upload runs, so an item still sending has lost its upload as well.
    if (item.status != FileStatus::queue && item.status != FileStatus::sending)
      continue;
    item.status = FileStatus::failed;
    item.path.reset();
    item.savedToGallery = false;
    item.time = now;
    lost.append(id);
  }
  // The lost items are shown as complete so that their progress does not stand still, as _send
  // does for a failed upload.
  m_progress->setProgressAll(lost, 1);
  next.status = SessionStatus::finishedWithErrors;
  next.endTime = now;
  _updateSession(next);
  if (!next.files.isEmpty())
    _handOver(next);
  _endReceiveTask();
}

bool ServerNotifier::_mayWait(const QString &ip) const {
  const auto found = m_waitingByAddress.constFind(ip);
  if (found == m_waitingByAddress.cend())
    return true;
  // A request whose sender has gone is skipped when its turn comes; it keeps no one out.
  const auto live = std::count_if(found->cbegin(), found->cend(),
                                  [](const Waiting &waiting) { return !waiting.connected || waiting.connected(); });
  // Only requests whose sender is still connected count. With a limit of 1, an address with one
  // live request is refused, while one whose single request has lost its sender may queue again.
  return live < m_maxWaitingPerAddress;
}
