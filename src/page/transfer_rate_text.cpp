/*
 * Turns byte counts polled on a timer into a speed text: sample() feeds the rate, asks it for an
 * estimate and emits changed() only when the resulting text differs.
 */
#include "page/transfer_rate_text.h"

namespace {

// A key the loaded table does not hold (or no table at all) comes back as
// itself: the English text stands in.
QString textOr(const char *key, const QString &english) {
  const QString text = qtTrId(key);
  return text == QLatin1String(key) ? english : text;
}

} // namespace

TransferRateText::TransferRateText(Amounts amounts, QObject *parent) : QObject(parent), m_amounts(std::move(amounts)) {
  // The default clock reads this timer, whose elapsed() is undefined before start().
  m_elapsed.start();
  m_clock = [this] { return m_elapsed.elapsed(); };
  m_timer.setInterval(kInterval);
  connect(&m_timer, &QTimer::timeout, this, &TransferRateText::sample);
}

void TransferRateText::setRunning(bool running) {
  // The active timer is the running flag, so a repeated setRunning(true) keeps the measurement
  // instead of resetting it.
  if (running == m_timer.isActive())
    return;
  m_rate.reset();
  if (running) {
    m_timer.start();
    // The timer first fires after a full interval; this gives the rate its starting point at once.
    sample();
  } else {
    m_timer.stop();
    setText(QString());
  }
}

void TransferRateText::sample() {
  const qint64 now = m_clock();
  const auto [done, total] = m_amounts();
  m_rate.add(now, done, total);
  const std::optional<TransferRate::Estimate> estimate = m_rate.estimate(now);
  setText(estimate ? transferRateText(*estimate, texts()) : QString());
}

TransferRateTexts TransferRateText::texts() {
  const TransferRateTexts english = TransferRateTexts::english();
  //% "%1 · %2 s left"
  const QString seconds = textOr("speed_seconds_left_arg", english.secondsLeft);
  //% "%1 · %2 min left"
  const QString minutes = textOr("speed_minutes_left_arg", english.minutesLeft);
  return {seconds, minutes};
}

void TransferRateText::setText(const QString &text) {
  if (text == m_text)
    return;
  m_text = text;
  Q_EMIT changed();
}
