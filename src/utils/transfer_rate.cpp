/*
 * Turns byte counts reported over time into a speed and a steady countdown. add() keeps a short,
 * time-ordered list of samples, doneAt() reads a byte count off it for any moment, and estimate()
 * compares the window's two ends. estimate() also changes state: the anchor it stores carries the
 * countdown from one call to the next. transferRateText() relies on the steps that
 * roundSecondsLeft() produces.
 */
#include "utils/transfer_rate.h"

#include "utils/display_format.h"

#include <algorithm>
#include <cmath>

// Dropping the samples also lifts the clamp in add(), so the next transfer may begin at a lower
// byte count.
void TransferRate::reset() {
  m_samples.clear();
  m_startMs.reset();
  m_total = 0;
  m_anchorSeconds.reset();
  m_anchorMs = 0;
}

// With reports at 0, 40, 90 and 130 ms, 90 replaces 40 because it is under 100 ms from 0, while
// 130 is appended.
void TransferRate::add(qint64 nowMs, qint64 done, qint64 total) {
  if (!m_samples.empty()) {
    nowMs = std::max(nowMs, m_samples.back().ms);
    done = std::max(done, m_samples.back().done);
  }
  // Kept apart from the samples, since the first of them is popped once the window has moved past
  // it.
  if (!m_startMs)
    m_startMs = nowMs;
  m_total = total;
  // The first sample marks the start and stays; later ones close together
  // replace the newest, so a chunk-by-chunk report keeps a short list.
  if (m_samples.size() >= 2 && nowMs - m_samples[m_samples.size() - 2].ms < kSampleSpacingMs)
    m_samples.back() = {nowMs, done};
  else
    m_samples.push_back({nowMs, done});
  // One sample at or before the window's start is all the past it needs.
  while (m_samples.size() >= 2 && m_samples[1].ms <= nowMs - kWindowMs)
    m_samples.pop_front();
}

// Needs at least one sample; moments outside the list get the nearest end's count.
double TransferRate::doneAt(qint64 ms) const {
  if (ms <= m_samples.front().ms)
    return double(m_samples.front().done);
  for (std::size_t i = 1; i < m_samples.size(); ++i) {
    const Sample &before = m_samples[i - 1];
    const Sample &after = m_samples[i];
    if (ms < after.ms) {
      // Here before.ms <= ms < after.ms, so the divisor is positive. Between 500 bytes at 1000 ms
      // and 900 at 1200, moment 1050 gives a share of 0.25 and 600 bytes.
      const double share = double(ms - before.ms) / double(after.ms - before.ms);
      return double(before.done) + share * double(after.done - before.done);
    }
  }
  return double(m_samples.back().done);
}

std::optional<TransferRate::Estimate> TransferRate::estimate(qint64 nowMs) {
  if (m_samples.empty() || !m_startMs)
    return std::nullopt;
  nowMs = std::max(nowMs, m_samples.back().ms);
  if (nowMs - *m_startMs < kShowAfterMs)
    return std::nullopt;
  // No sample since the last one means no bytes since: a stall shows as a
  // falling speed, not as the last speed frozen.
  const qint64 windowStart = std::max(nowMs - kWindowMs, *m_startMs);
  const double moved = double(m_samples.back().done) - doneAt(windowStart);
  Estimate result;
  // At least kShowAfterMs lies between the two moments, so this never divides by zero.
  result.bytesPerSecond = std::max(0.0, moved * 1000.0 / double(nowMs - windowStart));

  const qint64 remaining = std::max<qint64>(0, m_total - m_samples.back().done);
  if (remaining == 0) {
    m_anchorSeconds.reset();
    result.secondsLeft = 0;
    return result;
  }
  if (result.bytesPerSecond <= 0) {
    // A countdown from before the stall would be stale; the next moving estimate sets a new
    // anchor.
    m_anchorSeconds.reset();
    return result;
  }
  const double fresh = double(remaining) / result.bytesPerSecond;
  if (m_anchorSeconds) {
    // An anchor of 40 s taken 10 s ago counts 30 with a margin of 4.5: a fresh 33 leaves it alone,
    // a fresh 36 replaces it.
    const double counted = *m_anchorSeconds - double(nowMs - m_anchorMs) / 1000.0;
    const double margin = std::max(kMarginSeconds, kMarginShare * counted);
    if (counted <= 0 || std::abs(fresh - counted) > margin) {
      m_anchorSeconds = fresh;
      m_anchorMs = nowMs;
    }
  } else {
    m_anchorSeconds = fresh;
    m_anchorMs = nowMs;
  }
  result.secondsLeft = roundSecondsLeft(*m_anchorSeconds - double(nowMs - m_anchorMs) / 1000.0);
  return result;
}

qint64 TransferRate::roundSecondsLeft(double seconds) {
  // From 9.5 on, the 5 s step already gives 10, so 9.4 shows 9 and 9.5 shows 10.
  if (seconds < 9.5)
    return std::max<qint64>(1, std::llround(seconds));
  if (seconds <= double(kMinutesFromSeconds))
    return std::llround(seconds / 5.0) * 5;
  // Just above 90 s this gives 120, so no result falls between the two.
  return std::max<qint64>(2, std::llround(seconds / 60.0)) * 60;
}

TransferRateTexts TransferRateTexts::english() {
  return {QStringLiteral("%1 · %2 s left"), QStringLiteral("%1 · %2 min left")};
}

QString transferRateText(const TransferRate::Estimate &estimate, const TransferRateTexts &texts) {
  const QString speed = fileSize(std::llround(estimate.bytesPerSecond)) + QStringLiteral("/s");
  if (!estimate.secondsLeft)
    return speed;
  // Either at most 90 or a whole number of minutes, so the division below loses nothing.
  const qint64 seconds = *estimate.secondsLeft;
  if (seconds <= TransferRate::kMinutesFromSeconds)
    return texts.secondsLeft.arg(speed, QString::number(seconds));
  return texts.minutesLeft.arg(speed, QString::number(seconds / 60));
}
