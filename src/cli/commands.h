#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

class AppContext;

struct ServeOptions {
  bool json = false;
  // The folder for received files; Downloads when not given.
  std::optional<QString> dir;
};

struct PeersOptions {
  bool json = false;
  double waitSeconds = 3;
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
