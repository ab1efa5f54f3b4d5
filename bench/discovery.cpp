// How fast peers find each other and notice one leaving, in the lab of
// network namespaces: the median over several runs of
//   - start: from starting an instance to a running peer listing it with a
//     confirmed address;
//   - leave: from SIGKILL of that instance to the peer dropping it.
// Needs root. Usage: bench_discovery [RUNS]   (TOSSLY_BIN = the tossly binary)
#include "support/lab.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

bool lists(const ordered_json &event, const std::string &token, const std::string &realIp) {
  for (const ordered_json &device : event.value("devices", ordered_json::array())) {
    if (device.value("token", "") == token)
      return realIp.empty() || device.value("realIp", ordered_json()) == realIp;
  }
  return false;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char *argv[]) {
  QCoreApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  QString why;
  if (!Lab::available(&why)) {
    std::fprintf(stderr, "bench_discovery: no lab here: %s\n", qPrintable(why));
    return 1;
  }

  std::vector<double> startMs;
  std::vector<double> leaveMs;
  for (int run = 0; run < runs; ++run) {
    Lab lab(2);
    if (!lab.ok()) {
      std::fprintf(stderr, "bench_discovery: %s\n", qPrintable(lab.error()));
      return 1;
    }
    LabHost &watcher = lab.host(0);
    LabHost &peer = lab.host(1);
    if (!watcher.startTossly({QStringLiteral("serve"), QStringLiteral("--json")}) ||
        !watcher.nextEvent("started", 20000))
      return 1;

    QElapsedTimer clock;
    clock.start();
    if (!peer.startTossly({QStringLiteral("serve"), QStringLiteral("--json")}))
      return 1;
    const auto started = peer.nextEvent("started", 20000);
    if (!started)
      return 1;
    const std::string token = (*started)["device"].value("token", "");
    const std::string address = peer.address().toStdString();
    const auto found = watcher.waitForEvent(
        [&](const ordered_json &e) { return e.value("event", "") == "peers" && lists(e, token, address); }, 30000);
    if (!found) {
      std::fprintf(stderr, "bench_discovery: run %d: peer never listed\n", run + 1);
      return 1;
    }
    startMs.push_back(clock.nsecsElapsed() / 1e6);

    // Let the liveness link come up, as it does within moments in use.
    QElapsedTimer settle;
    settle.start();
    while (!watcher.log().contains("alive monitor event --> " + peer.address().toUtf8()) && settle.elapsed() < 5000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

    clock.restart();
    peer.killTossly(SIGKILL);
    const auto gone = watcher.waitForEvent(
        [&](const ordered_json &e) { return e.value("event", "") == "peers" && !lists(e, token, {}); }, 30000);
    if (!gone) {
      std::fprintf(stderr, "bench_discovery: run %d: peer never dropped\n", run + 1);
      return 1;
    }
    leaveMs.push_back(clock.nsecsElapsed() / 1e6);
    std::printf("run %d: start %.0f ms, leave %.0f ms\n", run + 1, startMs.back(), leaveMs.back());
    std::fflush(stdout);
  }
  std::printf("median over %d runs: start to listed %.0f ms, SIGKILL to removed %.0f ms\n", runs, median(startMs),
              median(leaveMs));
  return 0;
}
