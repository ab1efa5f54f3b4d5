#include "cli/cli_output.h"
#include "cli/commands.h"
#include "cli/offer_question.h"
#include "cli/terminal_lines.h"
#include "platform/signal_watcher.h"
#include "provider/app_context.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <optional>

namespace {

ordered_json devicesJson(const QList<Device> &devices) {
  ordered_json list = ordered_json::array();
  for (const Device &device : devices)
    list.push_back(device.toJson());
  return list;
}

ordered_json networkJson(const NetworkInfo &info) {
  ordered_json ips = ordered_json::array();
  for (const QString &address : info.localIps)
    ips.push_back(address.toStdString());
  return ordered_json{{"event", "network"},
                      {"wifiName", info.wifiName.toStdString()},
                      {"localIps", std::move(ips)},
                      {"connected", info.connected}};
}

// A peer as `tossly peers --json` lists it: the device, and the address it
// was added by when it was.
ordered_json deviceJson(AppContext &context, const Device &device) {
  ordered_json json = device.toJson();
  if (const QString address = context.remembered().addressOf(device.token); !address.isEmpty())
    json["addedByAddress"] = toStd(address);
  return json;
}

QString describe(const Device &device) {
  return QStringLiteral("%1 (%2) addresses %3, confirmed %4, port %5, token %6")
      .arg(device.name, deviceTypeName(device.deviceType), device.ip.join(QStringLiteral(", ")),
           device.realIp.value_or(QStringLiteral("-")))
      .arg(device.port)
      .arg(device.token);
}

// The peer list as `tossly peers` words it, one line per peer.
QStringList peerLines(const QList<Device> &devices, const RememberedDevicesNotifier *remembered = nullptr) {
  if (devices.isEmpty())
    return {QStringLiteral("No peers found.")};
  QStringList lines;
  for (const Device &device : devices) {
    const QString address = remembered ? remembered->addressOf(device.token) : QString();
    lines.append(describe(device) +
                 (address.isEmpty() ? QString() : QStringLiteral(", added by address %1").arg(address)));
  }
  return lines;
}

// The network as a person reads it; the full state goes to the log.
QString describe(const NetworkInfo &info) {
  if (!info.connected)
    return QStringLiteral("Network: not connected");
  QString text = QStringLiteral("Network: ") +
                 (info.localIps.isEmpty() ? QStringLiteral("no addresses") : info.localIps.join(QStringLiteral(", ")));
  if (!info.wifiName.isEmpty())
    text += QStringLiteral(" (Wi-Fi \"%1\")").arg(info.wifiName);
  return text;
}

// The registry tells of every announcement, also when the list stays the
// same; only a list that reads differently from the last one is printed.
class PeerPrinter final {
public:
  explicit PeerPrinter(bool json) : m_json(json) {}

  void onPeers(const QList<Device> &devices) {
    if (m_json) {
      ordered_json event{{"event", "peers"}, {"devices", devicesJson(devices)}};
      if (m_lastJson && *m_lastJson == event)
        return;
      printJson(event);
      m_lastJson = std::move(event);
      return;
    }
    const QStringList lines = peerLines(devices);
    if (m_lastLines && *m_lastLines == lines)
      return;
    printLine(QStringLiteral("Peers:"));
    for (const QString &line : lines)
      printLine(QStringLiteral("  ") + line);
    m_lastLines = lines;
  }

private:
  bool m_json;
  std::optional<ordered_json> m_lastJson;
  std::optional<QStringList> m_lastLines;
};

// What the receive session looked like when it was last reported.
struct ServeProgress {
  bool started = false;
  QString sessionId;
  std::optional<SessionStatus> status;
  QSet<QString> finalItems;
};

bool isFinal(FileStatus status) {
  return status == FileStatus::finished || status == FileStatus::failed || status == FileStatus::skipped;
}

// Reports a new session status and every item that became final since the last report.
void reportSession(const ReceiveState &session, ServeProgress &seen, bool json) {
  if (session.id != seen.sessionId) {
    seen.sessionId = session.id;
    seen.status.reset();
    seen.finalItems.clear();
  }
  for (const auto &[id, item] : session.files) {
    if (!isFinal(item.status) || seen.finalItems.contains(id))
      continue;
    seen.finalItems.insert(id);
    const ReceiveFileDto entry = receiveFileToDto(item);
    if (json) {
      printJson(ordered_json{{"event", "received"}, {"requestId", session.id.toStdString()}, {"file", entry.toJson()}});
    } else {
      const QString where = entry.path ? QStringLiteral(" -> ") + *entry.path : QString();
      printLine(QStringLiteral("  %1: %2%3").arg(entry.fileName, fileStatusName(entry.status), where));
    }
  }
  // After the items, so that a session is reported finished after its last item.
  if (seen.status != session.status) {
    seen.status = session.status;
    if (json)
      printJson(ordered_json{{"event", "session"},
                             {"id", session.id.toStdString()},
                             {"status", sessionStatusName(session.status).toStdString()}});
    else
      printLine(QStringLiteral("Session %1 from %2: %3")
                    .arg(session.id, session.sender.name, sessionStatusName(session.status)));
  }
}

// The receive setting as the start line's follower says it.
QString describe(ReceivePolicy policy) {
  switch (policy) {
  case ReceivePolicy::everyone:
    return QStringLiteral("everyone");
  case ReceivePolicy::ask:
    return QStringLiteral("known devices; anyone else is asked about first");
  case ReceivePolicy::known:
    return QStringLiteral("known devices only");
  case ReceivePolicy::none:
    return QStringLiteral("no one");
  }
  return receivePolicyName(policy);
}

std::string answerName(OfferAnswer answer) {
  switch (answer) {
  case OfferAnswer::decline:
    return "decline";
  case OfferAnswer::accept:
    return "accept";
  case OfferAnswer::acceptAlways:
    return "acceptAlways";
  }
  return "decline";
}

// An offer declined without a person's answer.
void reportDeclined(bool json, const Device &sender, const QString &reason) {
  if (json) {
    printJson(ordered_json{{"event", "declined"},
                           {"sender", toStd(sender.name)},
                           {"token", toStd(sender.token)},
                           {"reason", toStd(reason)}});
    return;
  }
  const QString name = printableText(sender.name).trimmed();
  printLine(QStringLiteral("Declined an offer from %1: %2")
                .arg(name.isEmpty() ? printableText(sender.ip.value(0)) : name, reason));
}

ordered_json offerJson(const IncomingOffer &offer) {
  ordered_json files = ordered_json::array();
  for (const IncomingOffer::File &file : offer.files)
    files.push_back(ordered_json{{"name", toStd(file.name)}, {"size", file.size}});
  return ordered_json{{"event", "offer"},
                      {"serial", offer.serial},
                      {"sender", toStd(offer.sender.name)},
                      {"token", toStd(offer.sender.token)},
                      {"address", toStd(offer.sender.ip.value(0))},
                      {"verified", offer.verified},
                      {"canRemember", offer.canRemember},
                      {"fileCount", offer.fileCount},
                      {"totalBytes", offer.totalBytes},
                      {"files", std::move(files)},
                      {"text", jsonOrNull(offer.text)},
                      {"deadline", offer.deadline}};
}

// Asks on the terminal about each offer the server holds ("Ask me first").
// The questions go to stdout, or to stderr when stdout carries JSON.
class OfferAsker final {
public:
  OfferAsker(ServerNotifier &server, bool json, QObject *owner)
      : m_server(server), m_json(json), m_terminal(new TerminalLines(owner)) {
    QObject::connect(m_terminal, &TerminalLines::lineRead, owner, [this](const QString &line) { onLine(line); });
    QObject::connect(m_terminal, &TerminalLines::closed, owner, [this] { onTerminalClosed(); });
  }

  bool canAsk() const { return m_terminal->isOpen(); }

  void onOfferChanged() {
    const std::optional<IncomingOffer> &offer = m_server.pendingOffer();
    if (m_asking && (!offer || offer->serial != m_asking->serial)) {
      // Gone without an answer from here. When no one answered in time the
      // server reports its decline right after; anything else means the
      // sender gave up.
      if (!m_json)
        closePrompt();
      m_gone = std::exchange(m_asking, std::nullopt);
      QTimer::singleShot(0, m_terminal, [this] {
        if (m_gone)
          say(QStringLiteral("%1 withdrew the offer.").arg(offerSenderLabel(*m_gone)));
        m_gone.reset();
      });
    }
    if (offer && !m_asking)
      ask(*offer);
  }

  // The server declined an offer by itself.
  void onDeclined(const Device &sender) {
    if (m_gone && m_gone->sender.token == sender.token)
      m_gone.reset();
  }

private:
  void ask(const IncomingOffer &offer) {
    m_asking = offer;
    if (m_json)
      printJson(offerJson(offer));
    if (!canAsk()) {
      decideAlone(QStringLiteral("there is no terminal to ask on"));
      return;
    }
    // What was typed before the question is no answer to it.
    m_terminal->discardPartial();
    if (!offer.verified)
      say(QStringLiteral("This device could not be verified"));
    prompt(offerQuestion(offer));
  }

  void onLine(const QString &line) {
    if (!m_json)
      promptAnswered();
    if (!m_asking)
      return;
    std::optional<OfferAnswer> answer = parseOfferAnswer(line);
    if (!answer) {
      say(QStringLiteral("Please answer y (yes), n (no) or a (always)."));
      prompt(offerQuestion(*m_asking));
      return;
    }
    const IncomingOffer offer = *std::exchange(m_asking, std::nullopt);
    if (*answer == OfferAnswer::acceptAlways && !offer.canRemember) {
      say(QStringLiteral("This device cannot be remembered, as it could not be verified; accepting this once."));
      answer = OfferAnswer::accept;
    }
    if (m_json) {
      printJson(ordered_json{{"event", "answered"}, {"serial", offer.serial}, {"answer", answerName(*answer)}});
    } else if (*answer == OfferAnswer::acceptAlways) {
      say(QStringLiteral("Accepted; %1 is accepted from now on without asking.").arg(offerSenderLabel(offer)));
    } else {
      say(*answer == OfferAnswer::accept ? QStringLiteral("Accepted.") : QStringLiteral("Declined."));
    }
    m_server.answerOffer(offer.serial, *answer);
  }

  void onTerminalClosed() {
    if (m_asking)
      decideAlone(QStringLiteral("the terminal was closed"));
  }

  // Declines the offer asked about, as no one can answer it.
  void decideAlone(const QString &reason) {
    const IncomingOffer offer = *std::exchange(m_asking, std::nullopt);
    if (!m_json)
      closePrompt();
    reportDeclined(m_json, offer.sender, reason);
    m_server.answerOffer(offer.serial, OfferAnswer::decline);
  }

  // A line for the person at the terminal.
  void say(const QString &text) {
    if (!m_json) {
      printLine(text);
      return;
    }
    std::fputs(text.toLocal8Bit().constData(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }

  // The question and the choices; on a terminal of its own the answer is
  // typed on the same line.
  void prompt(const QString &question) {
    const QString text = question + QLatin1Char(' ') + QLatin1String(kOfferChoices);
    if (m_json)
      say(text);
    else
      showPrompt(text + QLatin1Char(' '));
  }

  ServerNotifier &m_server;
  bool m_json;
  TerminalLines *m_terminal;
  std::optional<IncomingOffer> m_asking;
  // An offer that went away unanswered, until it is known why.
  std::optional<IncomingOffer> m_gone;
};

} // namespace

QCoro::Task<int> runServe(AppContext &context, ServeOptions options) {
  // Interrupting lets the history's writes finish, abandons the uploads under
  // way, then ends the event loop, and with it the instance.
  auto *watcher = new SignalWatcher(&context);
  QObject::connect(watcher, &SignalWatcher::interrupted, watcher,
                   [&context] { context.shutdown([] { QCoreApplication::exit(kExitOk); }); });

  const bool json = options.json;
  auto peers = std::make_shared<PeerPrinter>(json);
  QObject::connect(&context.ssdp(), &SSDPNotifier::changed, watcher,
                   [peers](const QList<Device> &devices) { peers->onPeers(devices); });
  auto lastNetwork = std::make_shared<QString>();
  QObject::connect(&context.networkInfo(), &NetworkInfoNotifier::changed, watcher,
                   [json, lastNetwork](const NetworkInfo &info) {
                     if (json) {
                       printJson(networkJson(info));
                       return;
                     }
                     const QString text = describe(info);
                     if (text != *lastNetwork)
                       printLine(text);
                     *lastNetwork = text;
                   });
  if (options.dir) {
    // Received files go into the chosen folder instead of Downloads.
    const QString folder = QFileInfo(*options.dir).absoluteFilePath();
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir()) {
      printError(QStringLiteral("cannot use %1 as the folder for received files").arg(folder));
      co_return kExitFailure;
    }
    context.settings().setDestination(folder);
  }
  if (options.accept)
    context.settings().setReceivePolicy(*options.accept);
  const ReceivePolicy policy = context.settings().state().receivePolicy;

  // Questions come with "ask" only; the terminal is watched from the start,
  // so that what is typed before a question does not answer it.
  auto asker = std::make_shared<std::unique_ptr<OfferAsker>>();
  if (policy == ReceivePolicy::ask)
    *asker = std::make_unique<OfferAsker>(context.server(), json, watcher);
  QObject::connect(&context.server(), &ServerNotifier::offerChanged, watcher, [&context, json, watcher, asker] {
    if (!*asker)
      *asker = std::make_unique<OfferAsker>(context.server(), json, watcher);
    (*asker)->onOfferChanged();
  });
  QObject::connect(&context.server(), &ServerNotifier::offerDeclined, watcher,
                   [json, asker](const Device &sender, const QString &reason) {
                     if (*asker)
                       (*asker)->onDeclined(sender);
                     reportDeclined(json, sender, reason);
                   });

  // The local device is known once the server has started (announced once);
  // later changes are the receive session's.
  auto seen = std::make_shared<ServeProgress>();
  QObject::connect(&context.server(), &ServerNotifier::changed, watcher, [&context, json, seen, policy, asker] {
    const auto &state = context.server().state();
    if (!state)
      return;
    if (!seen->started) {
      seen->started = true;
      const Device local = context.deviceInfo().state();
      if (json) {
        printJson(ordered_json{
            {"event", "started"}, {"device", local.toJson()}, {"accept", toStd(receivePolicyName(policy))}});
      } else {
        printLine(QStringLiteral("Tossly is running as \"%1\" on port %2 (addresses %3). Press Ctrl+C to stop.")
                      .arg(local.name)
                      .arg(local.port)
                      .arg(local.ip.join(QStringLiteral(", "))));
        printLine(QStringLiteral("Who can send to me: %1.").arg(describe(policy)));
        if (*asker && !(*asker)->canAsk())
          printLine(QStringLiteral("There is no terminal to ask on: offers from devices that are not known will be "
                                   "declined."));
      }
    }
    if (state->receiveState)
      reportSession(*state->receiveState, *seen, json);
  });

  co_await context.startNetwork();
  // An instance without a window is here to receive: without its server it has no use.
  if (!context.server().state()) {
    const std::optional<ServerStartFailure> &failure = context.server().startFailure();
    printError(QStringLiteral("cannot receive: ") +
               (failure ? failure->toString() : QStringLiteral("the server did not start")));
    co_await context.ssdp().stop(); // goodbye, so peers drop it at once
    co_return kExitFailure;
  }
  co_return kKeepRunning;
}

namespace {

// Asks one address and remembers the device there; nothing joins the network.
QCoro::Task<int> addRemembered(AppContext &context, QString text, bool json) {
  QPointer<AppContext> guard(&context);
  // Our token goes along, so that this instance's own server is not taken for a peer.
  co_await context.deviceInfo().initDevice();
  if (!guard)
    co_return kExitFailure;
  const RememberedDevicesNotifier::AddResult result = co_await context.remembered().add(text);
  if (!guard)
    co_return kExitFailure;
  if (!result.invalid.isEmpty()) {
    printError(result.invalid);
    co_return kExitUsage;
  }
  if (!result.device) {
    printError(QStringLiteral("No Tossly device found at %1").arg(text.trimmed()));
    co_return kExitFailure;
  }
  const Device &device = *result.device;
  if (json) {
    printJson(deviceJson(context, device));
  } else {
    printLine(QStringLiteral("Added %1 at %2:%3; it is asked for at every start.")
                  .arg(printableText(device.name).trimmed(), device.realIp.value_or(QString()))
                  .arg(device.port));
  }
  co_return kExitOk;
}

int forgetRemembered(AppContext &context, const QString &text) {
  if (!context.remembered().forget(text)) {
    printError(QStringLiteral("%1 is not a remembered device").arg(text.trimmed()));
    return kExitFailure;
  }
  printLine(QStringLiteral("Forgot %1.").arg(text.trimmed()));
  return kExitOk;
}

} // namespace

QCoro::Task<int> runPeers(AppContext &context, PeersOptions options) {
  if (options.add)
    co_return co_await addRemembered(context, *options.add, options.json);
  if (options.forget)
    co_return forgetRemembered(context, *options.forget);
  QPointer<AppContext> guard(&context);
  co_await context.startNetwork();
  co_await QCoro::sleepFor(std::chrono::milliseconds(qRound64(options.waitSeconds * 1000)));
  if (!guard)
    co_return kExitFailure;
  const QList<Device> peers = context.ssdp().state();
  // Say goodbye, so that the others drop this short-lived instance at once.
  co_await context.ssdp().stop();
  context.remembered().stop();
  if (options.json) {
    ordered_json list = ordered_json::array();
    for (const Device &device : peers)
      list.push_back(deviceJson(context, device));
    printJson(list);
    co_return kExitOk;
  }
  for (const QString &line : peerLines(peers, &context.remembered()))
    printLine(line);
  // Remembered addresses where nothing answered are listed too.
  QStringList silent;
  for (const QString &address : context.remembered().state()) {
    if (!std::any_of(peers.begin(), peers.end(),
                     [&](const Device &device) { return context.remembered().addressOf(device.token) == address; }))
      silent.append(address);
  }
  if (!silent.isEmpty())
    printLine(QStringLiteral("Remembered, not answering: ") + silent.join(QStringLiteral(", ")));
  co_return kExitOk;
}
