#pragma once

#include "model/json_read.h"

#include <QString>

#include <cstdio>

// Exit codes of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// A question for the person at the terminal, left at the end of the line
// where the answer is typed. A line printed before the answer goes on a
// line of its own, and the question is put again below it.
void showPrompt(const QString &text);
// The answer was typed: its line end ended the question's line.
void promptAnswered();
// The question went away unanswered: its line is ended.
void closePrompt();
// Moves an open question out of the way of the line about to be printed.
void makeRoomForLine();

inline void printLine(const QString &text) {
  makeRoomForLine();
  std::fputs(text.toLocal8Bit().constData(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// One JSON object per line, flushed at once so a reader sees every event.
inline void printJson(const ordered_json &json) {
  makeRoomForLine();
  const std::string text = json.dump();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

inline void printError(const QString &message) {
  makeRoomForLine();
  std::fputs(("tossly: " + message).toLocal8Bit().constData(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}
