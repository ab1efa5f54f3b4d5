/*
 * Carries termination requests into the event loop. On Unix the handler only writes a byte to a
 * pipe, as little else is allowed there, and a notifier turns it into the Qt signal; on Windows
 * the console handler queues the signal.
 */
#include "platform/signal_watcher.h"

#include <QMetaObject>
#include <QPointer>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {
QPointer<SignalWatcher> g_watcher;

#ifdef Q_OS_WIN
BOOL WINAPI onConsoleEvent(DWORD) {
  if (g_watcher)
    QMetaObject::invokeMethod(g_watcher, "interrupted", Qt::QueuedConnection);
  return TRUE;
}
#else
int g_pipe[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(g_pipe[1], &byte, 1);
}
#endif
} // namespace

SignalWatcher::SignalWatcher(QObject *parent) : QObject(parent) {
  g_watcher = this;
#ifdef Q_OS_WIN
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
  if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return;
  auto *notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, [this] {
    char buffer[16];
    // Empties the pipe, so several quick signals may give one emission; the non-blocking read ends
    // the loop.
    while (::read(g_pipe[0], buffer, sizeof buffer) > 0) {
    }
    Q_EMIT interrupted();
  });
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
#endif
}

SignalWatcher::~SignalWatcher() {
#ifndef Q_OS_WIN
  // The default action returns, while the pipe stays open for a later watcher.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
#endif
}
