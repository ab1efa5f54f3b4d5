#include "cli/cli_output.h"
#include "cli/commands.h"
#include "cli/offer_question.h"
#include "config/api_route.h"
#include "model/cross_file.h"
#include "model/send_items.h"
#include "net/client_error.h"
#include "platform/signal_watcher.h"
#include "provider/app_context.h"
#include "utils/disk_full_error.h"
#include "utils/logger.h"
#include "utils/off_loop.h"
#include "utils/transfer_rate.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <memory>

#ifdef Q_OS_WIN
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

using namespace std::chrono_literals;

namespace {

// How often a name or token is looked up in the peer list while waiting.
constexpr auto kPeerPollInterval = 100ms;
// A name matched once may still turn out to be shared: discovery gets this
// much longer to show a second peer of that name.
constexpr auto kNameSettle = 1000ms;
// A token heard but not yet confirmed (its host has not answered as it):
// this long for a confirmation, or for another host claiming it too.
constexpr auto kTokenSettle = 2000ms;
// How long a cancelled session may take to tell the receiver before the
// command gives up on it.
constexpr auto kCancelSettle = 3000ms;
// JSON progress lines at most this often (and once at 100 %).
constexpr qint64 kJsonProgressIntervalMs = 250;
// The terminal's progress bar is redrawn at most this often.
constexpr qint64 kBarIntervalMs = 100;
constexpr int kBarWidth = 30;
constexpr double kBytesPerMegabyte = 1e6;

QString describePeer(const Device &device) {
  return QStringLiteral("%1 (addresses %2, token %3)")
      .arg(device.name, device.ip.join(QStringLiteral(", ")), device.token);
}

// The items in the order given: files and the files of folders, then the
// text. Fails naming the first path that cannot be sent; the folders are
// walked off the event loop.
QCoro::Task<std::optional<QList<CrossFile>>> collectItems(const SendOptions &options) {
  for (const QString &path : options.files) {
    const QFileInfo info(path);
    if (!info.exists()) {
      printError(QStringLiteral("%1: no such file").arg(path));
      co_return std::nullopt;
    }
    if (info.isDir())
      continue;
    if (!info.isFile()) {
      printError(QStringLiteral("%1: not a regular file").arg(path));
      co_return std::nullopt;
    }
    QFile file(info.absoluteFilePath());
    if (!file.open(QIODevice::ReadOnly)) {
      printError(QStringLiteral("%1: cannot be read (%2)").arg(path, file.errorString()));
      co_return std::nullopt;
    }
  }
  // Named, not made inside the co_await: see runOffLoop.
  QFuture<SendItems> walking = runOffLoop([paths = options.files] { return collectSendItems(paths); });
  SendItems found = co_await walking;
  if (found.overLimit) {
    printError(QStringLiteral("more than %1 files to send; nothing was sent").arg(kMaxSentFiles));
    co_return std::nullopt;
  }
  if (!found.leftOut.isEmpty()) {
    printError(QStringLiteral("%1: not a regular file").arg(found.leftOut.first()));
    co_return std::nullopt;
  }
  if (found.skipped > 0)
    printError(
        QStringLiteral("%1 item(s) in folders were skipped: symbolic links or special files").arg(found.skipped));
  QList<CrossFile> items = std::move(found.items);
  if (options.text)
    items.append(CrossFileConverters::convertText(*options.text));
  if (items.isEmpty()) {
    printError(QStringLiteral("nothing to send: the folders hold no files"));
    co_return std::nullopt;
  }
  co_return items;
}

// Shows a session as it goes: JSON lines, a progress bar on a terminal, or
// plain status lines.
class SendReport final {
public:
  SendReport(AppContext &context, bool json, QString peerLabel)
      : m_context(context), m_json(json), m_terminal(!json && isatty(fileno(stdout))),
        m_peerLabel(std::move(peerLabel)) {
    m_clock.start();
  }

  void onStateChanged() {
    const std::optional<SendState> &state = m_context.send().state();
    const QString status = state ? sessionStatusName(state->status) : QStringLiteral("none");
    if (status == m_lastStatus) {
      onProgress();
      return;
    }
    // The last progress line comes before the status that ends the session.
    if (state && state->status == SessionStatus::finished)
      onProgress();
    endBar();
    m_lastStatus = status;
    if (m_json) {
      printJson(ordered_json{{"event", "status"}, {"status", status.toStdString()}});
    } else if (state && state->status == SessionStatus::waiting) {
      printLine(QStringLiteral("Waiting for %1 to accept...").arg(m_peerLabel));
    } else if (state && state->status == SessionStatus::sending) {
      const auto [sent, total] = amounts(*state);
      Q_UNUSED(sent);
      printLine(QStringLiteral("Sending %1 of %2 item(s), %3 MB...")
                    .arg(acceptedCount(*state))
                    .arg(state->files.size())
                    .arg(double(total) / kBytesPerMegabyte, 0, 'f', 1));
    }
    if (state && state->status == SessionStatus::sending)
      onProgress();
  }

  void onProgress() {
    const std::optional<SendState> &state = m_context.send().state();
    if (!state || (state->status != SessionStatus::sending && state->status != SessionStatus::finished))
      return;
    const auto [sent, total] = amounts(*state);
    const qint64 now = m_clock.elapsed();
    const bool complete = sent >= total;
    if (state->status == SessionStatus::sending)
      m_rate.add(now, sent, total);
    if (m_json) {
      const bool due = m_lastJsonMs < 0 || now - m_lastJsonMs >= kJsonProgressIntervalMs;
      if (complete ? m_completeShown : (!due || sent == m_lastJsonSent))
        return;
      m_completeShown = complete;
      m_lastJsonMs = now;
      m_lastJsonSent = sent;
      ordered_json line{{"event", "progress"}, {"sent", sent}, {"total", total}};
      // Once the upload has run a second: its speed, and the time left as shown.
      if (const std::optional<TransferRate::Estimate> estimate = m_rate.estimate(now)) {
        line["bytesPerSecond"] = std::llround(estimate->bytesPerSecond);
        if (estimate->secondsLeft)
          line["secondsLeft"] = *estimate->secondsLeft;
      }
      printJson(line);
      return;
    }
    if (!m_terminal || state->status != SessionStatus::sending || m_barComplete)
      return;
    if (!complete && m_lastBarMs >= 0 && now - m_lastBarMs < kBarIntervalMs)
      return;
    m_lastBarMs = now;
    m_barComplete = complete;
    drawBar(sent, total, now);
  }

  // Leaves the bar's line, so the next text starts on a line of its own.
  void endBar() {
    if (m_barShown) {
      std::fputc('\n', stdout);
      std::fflush(stdout);
      m_barShown = false;
    }
  }

  static int acceptedCount(const SendState &state) {
    int count = 0;
    for (const auto &entry : state.files)
      count += entry.second.status == FileStatus::skipped ? 0 : 1;
    return count;
  }

private:
  std::pair<qint64, qint64> amounts(const SendState &state) const { return m_context.progress().bytesOf(state.files); }

  void drawBar(qint64 sent, qint64 total, qint64 now) {
    const double fraction = total > 0 ? double(sent) / double(total) : 1.0;
    const int filled = int(fraction * kBarWidth);
    const std::optional<TransferRate::Estimate> estimate = m_rate.estimate(now);
    // The bar keeps its length as the text beside it changes: the rest of a
    // longer one is overwritten with spaces.
    const QString speed = estimate ? transferRateText(*estimate) : QString();
    m_speedWidth = std::max(m_speedWidth, int(speed.size()));
    const QString line = QStringLiteral("\r[%1%2] %3%  %4 ")
                             .arg(QString(filled, QLatin1Char('#')), QString(kBarWidth - filled, QLatin1Char('-')))
                             .arg(int(fraction * 100), 3)
                             .arg(speed, -m_speedWidth);
    std::fputs(line.toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
    m_barShown = true;
  }

  AppContext &m_context;
  bool m_json;
  bool m_terminal;
  QString m_peerLabel;
  QElapsedTimer m_clock;
  QString m_lastStatus;
  qint64 m_lastJsonMs = -1;
  qint64 m_lastJsonSent = -1;
  bool m_completeShown = false;
  qint64 m_lastBarMs = -1;
  bool m_barShown = false;
  bool m_barComplete = false;
  TransferRate m_rate;
  int m_speedWidth = 0;
};

// Two hosts claim `token` and neither has answered as it: refuse rather than guess.
bool refuseDisputed(AppContext &context, const QString &token) {
  const QStringList claims = context.ssdp().conflictingClaims(token);
  if (claims.size() < 2)
    return false;
  const QString hosts = claims.size() == 2 ? claims.join(QStringLiteral(" and "))
                                           : claims.mid(0, claims.size() - 1).join(QStringLiteral(", ")) +
                                                 QStringLiteral(" and ") + claims.last();
  printError(QStringLiteral("%1 hosts claim %2: %3; not sending")
                 .arg(claims.size() == 2 ? QStringLiteral("two") : QString::number(claims.size()), token, hosts));
  return true;
}

// Waits for the peer list to show the peer: by token once its host has
// answered as it (or after a moment when none does), by name once discovery
// had a moment to show any namesake. Fails with a message.
QCoro::Task<std::optional<Device>> findPeer(AppContext &context, QString peer, double waitSeconds) {
  QPointer<AppContext> guard(&context);
  const QDeadlineTimer deadline(qint64(waitSeconds * 1000));
  std::optional<QDeadlineTimer> settle;
  std::optional<QDeadlineTimer> tokenSettle;
  while (true) {
    QList<Device> named;
    std::optional<Device> byToken;
    for (const Device &device : context.ssdp().state()) {
      if (device.token == peer)
        byToken = device;
      else if (device.name == peer)
        named.append(device);
    }
    if (byToken) {
      // Another host may announce the same token: only the one that proved
      // it is sent to.
      if (context.ssdp().isConfirmed(peer))
        co_return byToken;
      if (!tokenSettle)
        tokenSettle = QDeadlineTimer(std::chrono::milliseconds(kTokenSettle));
      if (tokenSettle->hasExpired()) {
        if (refuseDisputed(context, peer))
          co_return std::nullopt;
        co_return byToken;
      }
    } else if (named.size() > 1) {
      QStringList lines;
      for (const Device &device : std::as_const(named))
        lines.append(QStringLiteral("  ") + describePeer(device));
      printError(QStringLiteral("%1 peers are named \"%2\"; give one's token or address with --to:\n")
                     .arg(named.size())
                     .arg(peer) +
                 lines.join(QLatin1Char('\n')));
      co_return std::nullopt;
    } else if (named.size() == 1) {
      if (!settle)
        settle = QDeadlineTimer(std::chrono::milliseconds(kNameSettle));
      if (settle->hasExpired() || deadline.hasExpired()) {
        if (!context.ssdp().isConfirmed(named.first().token) && refuseDisputed(context, named.first().token))
          co_return std::nullopt;
        co_return named.first();
      }
    } else if (deadline.hasExpired()) {
      printError(
          QStringLiteral("no peer named \"%1\" or with that token was found within %2 s").arg(peer).arg(waitSeconds));
      co_return std::nullopt;
    }
    co_await QCoro::sleepFor(kPeerPollInterval);
    if (!guard)
      co_return std::nullopt;
  }
}

// Why a session that did not finish failed, in one line.
QString failureReason(const std::optional<SendState> &state, const QString &peerLabel, const QString &peerName,
                      const QString &sessionError, const QList<QPair<QString, QString>> &fileErrors) {
  if (!state)
    return QStringLiteral("%1 accepted none of the items").arg(peerLabel);
  switch (state->status) {
  case SessionStatus::declined:
    return QStringLiteral("%1 declined").arg(peerName);
  case SessionStatus::canceledBySender:
    return QStringLiteral("cancelled");
  case SessionStatus::finishedWithErrors: {
    if (!sessionError.isEmpty())
      return QStringLiteral("the send request to %1 failed: %2").arg(peerLabel, sessionError);
    QStringList failed;
    for (const auto &[id, file] : state->files) {
      if (file.status != FileStatus::failed)
        continue;
      QString entry = file.file.fileName;
      for (const auto &[failedId, error] : fileErrors) {
        if (failedId != id)
          continue;
        // The receiver's own words say more than its status code.
        const QString reason =
            error.contains(QLatin1String(kNoSpaceLeftMessage)) ? QString::fromLatin1(kNoSpaceLeftMessage) : error;
        entry += QStringLiteral(" (") + reason + QLatin1Char(')');
      }
      failed.append(entry);
    }
    return QStringLiteral("%1 of %2 item(s) failed: %3")
        .arg(failed.size())
        .arg(state->files.size())
        .arg(failed.join(QStringLiteral(", ")));
  }
  default:
    return QStringLiteral("the session ended as %1").arg(sessionStatusName(state->status));
  }
}

// The name a peer given by its address calls itself (its info answer); none
// when it gives none.
QCoro::Task<std::optional<QString>> askName(AppContext &context, QString address, int port) {
  const QString url =
      target(ApiRoute::info, address, port,
             QList<QPair<QString, QString>>{{QStringLiteral("deviceToken"), context.deviceInfo().state().token}});
  try {
    const ClientResponse response = co_await context.probeClient().get(url);
    if (!response.json || !response.json->is_object())
      co_return std::nullopt;
    const auto name = response.json->find("name");
    if (name == response.json->end() || !name->is_string())
      co_return std::nullopt;
    const QString shown = printableText(fromStd(name->get<std::string>())).trimmed();
    co_return shown.isEmpty() ? std::nullopt : std::optional<QString>(shown);
  } catch (const ClientError &) {
    co_return std::nullopt;
  }
}

} // namespace

QCoro::Task<int> runSend(AppContext &context, SendOptions options) {
  QCoro::Task<std::optional<QList<CrossFile>>> collecting = collectItems(options);
  const std::optional<QList<CrossFile>> items = co_await collecting;
  if (!items)
    co_return kExitFailure;

  // Ctrl+C before the session runs has nothing to cancel.
  auto *watcher = new SignalWatcher(&context);
  auto interruptedEarly = QObject::connect(watcher, &SignalWatcher::interrupted, watcher, [] {
    printError(QStringLiteral("interrupted"));
    QCoreApplication::exit(kExitFailure);
  });

  QPointer<AppContext> guard(&context);
  Device target;
  QString peerLabel;
  const bool discovered = options.host.isEmpty();
  if (!discovered) {
    // The local device is what the request introduces us as; no discovery
    // is needed to reach an address.
    co_await context.deviceInfo().initDevice();
    if (!guard)
      co_return kExitFailure;
    // The server alone, without discovery: a receiver that only takes files
    // from known devices connects back to it to check who is sending.
    try {
      co_await context.server().startServer();
    } catch (const std::exception &error) {
      if (!guard)
        co_return kExitFailure;
      logger.warning(QStringLiteral("send: no server, the receiver cannot check who sends: ") +
                     QString::fromLocal8Bit(error.what()));
    }
    if (!guard)
      co_return kExitFailure;
    target.ip = {options.host};
    target.port = options.port;
    target.name = options.host;
    target.deviceType = DeviceType::unknown;
    peerLabel = QStringLiteral("%1:%2").arg(options.host).arg(options.port);
  } else {
    co_await context.startNetwork();
    if (!guard)
      co_return kExitFailure;
    const std::optional<Device> found = co_await findPeer(context, options.peer, options.waitSeconds);
    if (!guard)
      co_return kExitFailure;
    if (!found) {
      co_await context.ssdp().stop();
      co_return kExitFailure;
    }
    target = *found;
    peerLabel = QStringLiteral("\"%1\"").arg(target.name);
  }

  SendNotifier &sender = context.send();
  auto report = std::make_shared<SendReport>(context, options.json, peerLabel);
  QObject::connect(&sender, &SendNotifier::changed, watcher, [report] { report->onStateChanged(); });
  QObject::connect(&context.progress(), &ProgressNotifier::changed, watcher, [report] { report->onProgress(); });
  auto sessionError = std::make_shared<QString>();
  auto fileErrors = std::make_shared<QList<QPair<QString, QString>>>();
  QObject::connect(&sender, &SendNotifier::sessionFailed, watcher,
                   [sessionError](const QString &error) { *sessionError = error; });
  QObject::connect(&sender, &SendNotifier::foldersFlattened, watcher, [peerLabel] {
    printError(QStringLiteral("%1 does not take folders; the files were sent without them").arg(peerLabel));
  });
  QObject::connect(&sender, &SendNotifier::fileFailed, watcher, [fileErrors](const QString &id, const QString &error) {
    fileErrors->append({id, error});
  });

  // Ctrl+C during the session cancels it as the cancel button does; a second
  // one, or a receiver that does not let go, ends the command anyway.
  auto interrupted = std::make_shared<bool>(false);
  auto cancelling = std::make_shared<std::optional<QCoro::Task<>>>();
  QObject::disconnect(interruptedEarly);
  QObject::connect(watcher, &SignalWatcher::interrupted, watcher, [&sender, report, interrupted, cancelling, watcher] {
    report->endBar();
    const bool cancellable =
        sender.state() && !sender.state()->realIp.isEmpty() &&
        (sender.state()->status == SessionStatus::waiting || sender.state()->status == SessionStatus::sending);
    if (*interrupted || !cancellable) {
      printError(QStringLiteral("cancelled"));
      QCoreApplication::exit(kExitFailure);
      return;
    }
    *interrupted = true;
    cancelling->emplace(sender.cancelSend());
    QTimer::singleShot(kCancelSettle, watcher, [] {
      printError(QStringLiteral("cancelled; the receiver did not confirm in time"));
      QCoreApplication::exit(kExitFailure);
    });
  });

  QString thrown;
  try {
    co_await sender.startSession(*items, target);
  } catch (const std::exception &error) {
    thrown = QString::fromLocal8Bit(error.what());
  }
  if (!guard)
    co_return kExitFailure;
  report->endBar();
  if (discovered)
    co_await context.ssdp().stop(); // goodbye, so peers drop this short-lived instance at once
  if (!guard)
    co_return kExitFailure;

  const std::optional<SendState> &state = sender.state();
  if (!thrown.isEmpty()) {
    printError(QStringLiteral("%1 gave an answer that is not understood: %2").arg(peerLabel, thrown));
    co_return kExitFailure;
  }
  if (*interrupted) {
    // The receiver hears of it before this instance goes away.
    if (*cancelling)
      co_await std::move(**cancelling);
    if (!guard)
      co_return kExitFailure;
    printError(QStringLiteral("cancelled"));
    co_return kExitFailure;
  }
  if (state && state->status == SessionStatus::finished) {
    QStringList skipped;
    for (const auto &entry : state->files) {
      if (entry.second.status == FileStatus::skipped)
        skipped.append(entry.second.file.fileName);
    }
    if (!skipped.isEmpty())
      printError(QStringLiteral("%1 did not accept: %2").arg(peerLabel, skipped.join(QStringLiteral(", "))));
    if (!options.json)
      printLine(QStringLiteral("Sent %1 item(s) to %2.").arg(SendReport::acceptedCount(*state)).arg(peerLabel));
    co_return kExitOk;
  }
  // Who declined, by the name its tile shows; a peer given by its address
  // is asked for it.
  QString peerName = printableText(target.name).trimmed();
  if (state && state->status == SessionStatus::declined && !discovered) {
    const QString address = state->realIp.isEmpty() ? options.host : state->realIp;
    const std::optional<QString> name = co_await askName(context, address, options.port);
    if (!guard)
      co_return kExitFailure;
    peerName = name.value_or(QString());
  }
  if (peerName.isEmpty())
    peerName = peerLabel;
  printError(failureReason(sender.state(), peerLabel, peerName, *sessionError, *fileErrors));
  co_return kExitFailure;
}
