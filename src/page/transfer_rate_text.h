#pragma once

#include "utils/transfer_rate.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <utility>

// The speed and time left of a session under way, as the window shows them
// ("12.3 MB/s · 8 s left"). Samples the session's bytes on a timer, not on
// every chunk, so the text changes at most twice a second.
class TransferRateText final : public QObject {
  Q_OBJECT
public:
  // Bytes done and bytes in all of the session.
  using Amounts = std::function<std::pair<qint64, qint64>()>;
  // Milliseconds on any monotonic clock.
  using Clock = std::function<qint64()>;
  static constexpr std::chrono::milliseconds kInterval{500};

  explicit TransferRateText(Amounts amounts, QObject *parent = nullptr);

  void setClock(Clock clock) { m_clock = std::move(clock); }
  void setInterval(std::chrono::milliseconds interval) { m_timer.setInterval(interval); }
  // Starts measuring a transfer from nothing, or stops and clears the text.
  void setRunning(bool running);
  bool running() const { return m_timer.isActive(); }
  // Takes a sample now and updates the text; the timer calls it.
  void sample();
  // "" until the transfer has run a second.
  QString text() const { return m_text; }

  // The shown forms in the language of the loaded text table; English when
  // none is loaded.
  static TransferRateTexts texts();

Q_SIGNALS:
  void changed();

private:
  void setText(const QString &text);

  Amounts m_amounts;
  Clock m_clock;
  QElapsedTimer m_elapsed;
  QTimer m_timer;
  TransferRate m_rate;
  QString m_text;
};
