#pragma once

#include "model/json_read.h"

#include <QString>

#include <cstdio>

// Exit codes of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

inline void printLine(const QString &text) {
  std::fputs(text.toLocal8Bit().constData(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// One JSON object per line, flushed at once so a reader sees every event.
inline void printJson(const ordered_json &json) {
  const std::string text = json.dump();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

inline void printError(const QString &message) {
  std::fputs(("tossly: " + message).toLocal8Bit().constData(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}
