#include "cli/cli_output.h"
#include "cli/commands.h"
#include "cli/signal_watcher.h"
#include "provider/app_context.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QPointer>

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

void printPeers(const QList<Device> &devices, bool json) {
  if (json) {
    printJson(ordered_json{{"event", "peers"}, {"devices", devicesJson(devices)}});
    return;
  }
  printLine(QStringLiteral("Peers: %1").arg(devices.size()));
  for (const Device &device : devices)
    printLine(QStringLiteral("  ") + describe(device));
}

} // namespace

QCoro::Task<int> runServe(AppContext &context, ServeOptions options) {
  // Interrupting ends the event loop, and with it the instance.
  auto *watcher = new SignalWatcher(&context);
  QObject::connect(watcher, &SignalWatcher::interrupted, watcher, [] { QCoreApplication::exit(kExitOk); });

  const bool json = options.json;
  QObject::connect(&context.ssdp(), &SSDPNotifier::changed, watcher,
                   [json](const QList<Device> &devices) { printPeers(devices, json); });
  QObject::connect(&context.networkInfo(), &NetworkInfoNotifier::changed, watcher, [json](const NetworkInfo &info) {
    if (json)
      printJson(networkJson(info));
    else
      printLine(QStringLiteral("Network: %1").arg(info.toString()));
  });
  // The local device is known once the server has started; discovery follows.
  QObject::connect(&context.server(), &ServerNotifier::changed, watcher, [&context, json] {
    const Device local = context.deviceInfo().state();
    if (json) {
      printJson(ordered_json{{"event", "started"}, {"device", local.toJson()}});
    } else {
      printLine(QStringLiteral("Tossly is running as \"%1\" on port %2 (addresses %3). Press Ctrl+C to stop.")
                    .arg(local.name)
                    .arg(local.port)
                    .arg(local.ip.join(QStringLiteral(", "))));
    }
  });

  co_await context.startNetwork();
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
  } else if (peers.isEmpty()) {
    printLine(QStringLiteral("No peers found."));
  } else {
    for (const Device &device : peers)
      printLine(describe(device));
  }
  co_return kExitOk;
}
