#include "cli/cli_output.h"

#include <QCoreApplication>
#include <QTimer>

namespace {

// The question that waits for its answer at the end of the terminal's last line.
struct OpenPrompt {
  QString text;
  // On screen at the end of the last line (not pushed up by later lines).
  bool shown = false;
  bool reshowQueued = false;
};

OpenPrompt &openPrompt() {
  static OpenPrompt prompt;
  return prompt;
}

void putPrompt(const QString &text) {
  std::fputs(text.toLocal8Bit().constData(), stdout);
  std::fflush(stdout);
}

} // namespace

void showPrompt(const QString &text) {
  OpenPrompt &prompt = openPrompt();
  if (prompt.shown)
    std::fputc('\n', stdout);
  prompt.text = text;
  prompt.shown = true;
  putPrompt(text);
}

void promptAnswered() {
  openPrompt().text.clear();
  openPrompt().shown = false;
}

void closePrompt() {
  if (openPrompt().shown) {
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  promptAnswered();
}

void makeRoomForLine() {
  OpenPrompt &prompt = openPrompt();
  if (prompt.text.isEmpty() || !prompt.shown)
    return;
  std::fputc('\n', stdout);
  std::fflush(stdout);
  prompt.shown = false;
  // Asked again below whatever this turn of the event loop prints.
  if (prompt.reshowQueued || !QCoreApplication::instance())
    return;
  prompt.reshowQueued = true;
  QTimer::singleShot(0, QCoreApplication::instance(), [] {
    OpenPrompt &again = openPrompt();
    again.reshowQueued = false;
    if (again.text.isEmpty() || again.shown)
      return;
    again.shown = true;
    putPrompt(again.text);
  });
}
