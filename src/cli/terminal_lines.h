#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;

// The lines a person types on the terminal that is the standard input, read
// as they come without ever blocking the event loop. When the standard input
// is not a terminal nothing is read: a pipe or a file cannot answer a
// question. (On Windows the console is not watched: it counts as none.)
class TerminalLines final : public QObject {
  Q_OBJECT
public:
  // A longer line is cut here; the rest up to its end is dropped.
  static constexpr qsizetype kMaxLineBytes = 256;

  explicit TerminalLines(QObject *parent = nullptr);
  ~TerminalLines() override;

  // There is a terminal to read from, and it has not been closed.
  bool isOpen() const { return m_notifier != nullptr; }
  // Forgets a line typed in part, e.g. once the question it answered is gone.
  void discardPartial();

Q_SIGNALS:
  // One line, without its line end.
  void lineRead(const QString &line);
  // The terminal went away (end of input or a read error); no more lines come.
  void closed();

private:
  void readAvailable();
  void close();

  QSocketNotifier *m_notifier = nullptr;
  QByteArray m_partial;
};
