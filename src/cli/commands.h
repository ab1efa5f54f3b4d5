#pragma once

#include <QCoroTask>
#include <QString>

class AppContext;

struct ServeOptions {
  bool json = false;
};

struct PeersOptions {
  bool json = false;
  double waitSeconds = 3;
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
