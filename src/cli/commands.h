#pragma once

#include "model/receive_policy.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

class AppContext;

struct ServeOptions {
  bool json = false;
  // The folder for received files; Downloads when not given.
  std::optional<QString> dir;
  // Who may send, for this run only; the saved setting when not given.
  std::optional<ReceivePolicy> accept;
};

struct PeersOptions {
  bool json = false;
  double waitSeconds = 3;
  // Remember the device at this HOST[:PORT] instead of listing.
  std::optional<QString> add;
  // Forget the remembered devices at this HOST (or HOST:PORT) instead of listing.
  std::optional<QString> forget;
};

struct HistoryOptions {
  bool json = false;
};

struct SendOptions {
  // A peer's name or token; empty when the peer is given by its address.
  QString peer;
  // The peer's address and port when it is given as "a.b.c.d[:port]".
  QString host;
  int port = 12100;
  QStringList files;
  std::optional<QString> text;
  bool json = false;
  // How long to look for a peer given by name or token.
  double waitSeconds = 5;
};

struct TrustOptions {
  enum class Action { add, list, remove };
  Action action = Action::add;
  // add: the device's server.
  QString host;
  int port = 12100;
  // remove: the token of the device to forget.
  QString token;
  // list: one JSON array.
  bool json = false;
};

struct InfoOptions {
  QString host;
  int port = 12100;
};

// The process's exit code, or kKeepRunning for a command that goes on until
// it is interrupted.
inline constexpr int kKeepRunning = -1;
QCoro::Task<int> runServe(AppContext &context, ServeOptions options);
QCoro::Task<int> runPeers(AppContext &context, PeersOptions options);
QCoro::Task<int> runInfo(AppContext &context, InfoOptions options);
QCoro::Task<int> runSend(AppContext &context, SendOptions options);
QCoro::Task<int> runHistory(AppContext &context, HistoryOptions options);
QCoro::Task<int> runTrust(AppContext &context, TrustOptions options);
