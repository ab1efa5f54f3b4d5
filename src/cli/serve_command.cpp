#include "cli/cli_output.h"
#include "cli/commands.h"
#include "cli/signal_watcher.h"
#include "provider/app_context.h"

#include <QCoreApplication>

namespace {

ordered_json devicesJson(const QList<Device> &devices) {
  ordered_json list = ordered_json::array();
  for (const Device &device : devices)
    list.push_back(device.toJson());
  return list;
}

void printPeers(const QList<Device> &devices, bool json) {
  if (json) {
    printJson(ordered_json{{"event", "peers"}, {"devices", devicesJson(devices)}});
    return;
  }
  printLine(QStringLiteral("Peers: %1").arg(devices.size()));
  for (const Device &device : devices) {
    printLine(QStringLiteral("  %1 (%2) at %3, port %4%5")
                  .arg(device.name, deviceTypeName(device.deviceType), device.ip.join(QStringLiteral(", ")))
                  .arg(device.port)
                  .arg(device.realIp ? QStringLiteral(", confirmed ") + *device.realIp : QString()));
  }
}

} // namespace

QCoro::Task<int> runServe(AppContext &context, ServeOptions options) {
  // Interrupting ends the event loop, and with it the instance.
  auto *watcher = new SignalWatcher(&context);
  QObject::connect(watcher, &SignalWatcher::interrupted, watcher, [] { QCoreApplication::exit(kExitOk); });

  co_await context.server().startServer();
  const Device local = context.deviceInfo().state();
  if (options.json) {
    printJson(ordered_json{{"event", "started"}, {"device", local.toJson()}});
  } else {
    printLine(QStringLiteral("Tossly is running as \"%1\" on port %2 (addresses %3). Press Ctrl+C to stop.")
                  .arg(local.name)
                  .arg(local.port)
                  .arg(local.ip.join(QStringLiteral(", "))));
  }
  QObject::connect(&context.ssdp(), &SSDPNotifier::changed, watcher,
                   [json = options.json](const QList<Device> &devices) { printPeers(devices, json); });

  co_return kKeepRunning;
}
