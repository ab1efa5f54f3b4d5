#pragma once

#include <QString>
#include <QtGlobal>

#include <deque>
#include <optional>

// The speed of one transfer and the time it has left, from samples of
// (moment, bytes done so far) that the caller takes with its own clock.
//
// The speed is the bytes moved in the last 3 s divided by 3 s (since the
// start while the transfer is younger). Nothing is shown before the transfer
// has run 1 s: the first moments say more about the connection's start than
// about its speed.
//
// The time left counts down by itself between estimates and moves to a new
// estimate only when that one is off by more than a margin (2 s or 15 %,
// whichever is larger), so a wobbling speed does not make it jump about. It
// is shown rounded: to the second below 10 s, to 5 s up to 90 s, to the
// minute above (never less than 2 min there).
class TransferRate final {
public:
  static constexpr qint64 kWindowMs = 3000;
  static constexpr qint64 kShowAfterMs = 1000;
  // Samples closer together than this are merged: a transfer reports every
  // chunk, and the window needs only a few points a second.
  static constexpr qint64 kSampleSpacingMs = 100;
  static constexpr double kMarginSeconds = 2.0;
  static constexpr double kMarginShare = 0.15;
  // Past this the time left is shown in minutes.
  static constexpr qint64 kMinutesFromSeconds = 90;

  struct Estimate {
    double bytesPerSecond = 0;
    // Rounded as shown; none while nothing moves.
    std::optional<qint64> secondsLeft;

    bool operator==(const Estimate &) const = default;
  };

  // Forgets the transfer; the next sample starts a new one.
  void reset();
  // `done` of `total` bytes have moved at `nowMs` (any monotonic clock).
  // Moments that go back in time are taken as now; `done` never goes back.
  void add(qint64 nowMs, qint64 done, qint64 total);
  // What to show at `nowMs`; none before the transfer has run 1 s, and
  // none without samples.
  std::optional<Estimate> estimate(qint64 nowMs);

  // The time left as shown: the rounding above, for a raw number of seconds.
  static qint64 roundSecondsLeft(double seconds);

private:
  struct Sample {
    qint64 ms;
    qint64 done;
  };
  // Bytes done at `ms`, interpolated between samples.
  double doneAt(qint64 ms) const;

  std::deque<Sample> m_samples;
  std::optional<qint64> m_startMs;
  qint64 m_total = 0;
  // The time left last taken from an estimate, and when.
  std::optional<double> m_anchorSeconds;
  qint64 m_anchorMs = 0;
};

// The shown forms of the time left, in the language of the caller.
struct TransferRateTexts {
  // %1 = the speed ("12.3 MB/s"), %2 = the seconds left.
  QString secondsLeft;
  // %1 = the speed, %2 = the minutes left.
  QString minutesLeft;

  static TransferRateTexts english();
};

// "12.3 MB/s · 8 s left", "12.3 MB/s · 2 min left", or only the speed when
// the time left is unknown. Sizes as the rest of the program writes them.
QString transferRateText(const TransferRate::Estimate &estimate,
                         const TransferRateTexts &texts = TransferRateTexts::english());
