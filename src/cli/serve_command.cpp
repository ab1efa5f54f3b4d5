#include "cli/cli_output.h"
#include "cli/commands.h"
#include "platform/signal_watcher.h"
#include "provider/app_context.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSet>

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

QString describe(const Device &device) {
  return QStringLiteral("%1 (%2) addresses %3, confirmed %4, port %5, token %6")
      .arg(device.name, deviceTypeName(device.deviceType), device.ip.join(QStringLiteral(", ")),
           device.realIp.value_or(QStringLiteral("-")))
      .arg(device.port)
      .arg(device.token);
}

// The peer list as `tossly peers` words it, one line per peer.
QStringList peerLines(const QList<Device> &devices) {
  if (devices.isEmpty())
    return {QStringLiteral("No peers found.")};
  QStringList lines;
  for (const Device &device : devices)
    lines.append(describe(device));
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

  // The local device is known once the server has started (announced once);
  // later changes are the receive session's.
  auto seen = std::make_shared<ServeProgress>();
  QObject::connect(&context.server(), &ServerNotifier::changed, watcher, [&context, json, seen] {
    const auto &state = context.server().state();
    if (!state)
      return;
    if (!seen->started) {
      seen->started = true;
      const Device local = context.deviceInfo().state();
      if (json) {
        printJson(ordered_json{{"event", "started"}, {"device", local.toJson()}});
      } else {
        printLine(QStringLiteral("Tossly is running as \"%1\" on port %2 (addresses %3). Press Ctrl+C to stop.")
                      .arg(local.name)
                      .arg(local.port)
                      .arg(local.ip.join(QStringLiteral(", "))));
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

QCoro::Task<int> runPeers(AppContext &context, PeersOptions options) {
  QPointer<AppContext> guard(&context);
  co_await context.startNetwork();
  co_await QCoro::sleepFor(std::chrono::milliseconds(qRound64(options.waitSeconds * 1000)));
  if (!guard)
    co_return kExitFailure;
  const QList<Device> peers = context.ssdp().state();
  // Say goodbye, so that the others drop this short-lived instance at once.
  co_await context.ssdp().stop();
  if (options.json) {
    printJson(devicesJson(peers));
  } else {
    for (const QString &line : peerLines(peers))
      printLine(line);
  }
  co_return kExitOk;
}
