/*
 * Drives t with two timers that take turns: begin() starts the repeating step timer, step()
 * derives t from the clock until it reaches 1, then the single-shot rest timer leads back to
 * begin(). Since growing() reads the step timer, each start or stop of it is paired with
 * growingChanged.
 */
#include "view/ripple_clock.h"

#include <algorithm>

RippleClock::RippleClock(QObject *parent) : QObject(parent) {
  m_elapsed.start();
  m_now = [this] { return m_elapsed.elapsed(); };
  // t follows the clock, so a late step only skips ahead.
  connect(&m_step, &QTimer::timeout, this, &RippleClock::step);
  m_rest.setSingleShot(true);
  m_rest.setInterval(kRestMs);
  connect(&m_rest, &QTimer::timeout, this, &RippleClock::begin);
}

void RippleClock::setRunning(bool running) {
  if (running == m_running)
    return;
  m_running = running;
  const bool wasGrowing = growing();
  m_rest.stop();
  m_step.stop();
  setT(0);
  if (running)
    begin();
  else if (wasGrowing)
    Q_EMIT growingChanged();
  Q_EMIT runningChanged();
}

void RippleClock::begin() {
  m_startedAt = m_now();
  setT(0);
  const bool wasGrowing = growing();
  m_step.start(m_stepMs);
  if (!wasGrowing)
    Q_EMIT growingChanged();
}

void RippleClock::step() {
  // A grow time of 0 is treated as 1 ms, so the division stays defined.
  const qreal t = qreal(m_now() - m_startedAt) / qreal(std::max(1, m_growMs));
  if (t < 1) {
    setT(std::max<qreal>(0, t));
    m_step.setInterval(stepAfter(m_t, m_stepMs));
    return;
  }
  setT(1);
  m_step.stop();
  m_rest.start();
  Q_EMIT growingChanged();
}

void RippleClock::setT(qreal t) {
  // qFuzzyCompare() is useless against 0, hence both sides are shifted by 1.
  if (qFuzzyCompare(1 + t, 1 + m_t))
    return;
  m_t = t;
  Q_EMIT tChanged();
}

void RippleClock::setGrowMs(int ms) {
  if (ms == m_growMs)
    return;
  m_growMs = ms;
  Q_EMIT timingsChanged();
}

void RippleClock::setRestMs(int ms) {
  if (ms == m_rest.interval())
    return;
  m_rest.setInterval(ms);
  Q_EMIT timingsChanged();
}

int RippleClock::stepAfter(qreal t, int stepMs) {
  // With steps of 60 ms, t = 0 waits 60 ms and t = 0.5 waits 120; from t = 0.76 on the cap of 250
  // holds.
  const int longest = stepMs * kLongestStepMs / kStepMs;
  const qreal left = 1 - std::clamp<qreal>(t, 0, 1);
  const qreal wait = left > 0 ? stepMs / left : longest;
  return int(std::clamp<qreal>(wait, stepMs, longest));
}

void RippleClock::setStepMs(int ms) {
  if (ms == m_stepMs)
    return;
  m_stepMs = ms;
  Q_EMIT timingsChanged();
}
