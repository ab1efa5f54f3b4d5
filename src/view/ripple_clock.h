#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>

// The scanning ripple's time: t rises from 0 to 1 over the grow time, then
// rests, and round again while running. Stepped by a plain timer at a modest
// rate rather than by the window's animation driver: a running animation (a
// QML Timer too, which is one) has the window draw every display frame, and
// during the rest nothing changes at all, so no frame is asked for. Not
// final: QML derives from the types it creates.
class RippleClock : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged)
  Q_PROPERTY(qreal t READ t NOTIFY tChanged)
  Q_PROPERTY(bool growing READ growing NOTIFY growingChanged)
  Q_PROPERTY(int growMs READ growMs WRITE setGrowMs NOTIFY timingsChanged)
  Q_PROPERTY(int restMs READ restMs WRITE setRestMs NOTIFY timingsChanged)
  Q_PROPERTY(int stepMs READ stepMs WRITE setStepMs NOTIFY timingsChanged)
public:
  static constexpr int kGrowMs = 2500;
  static constexpr int kRestMs = 800;
  // About 16 steps a second while the circle is brightest, its edge
  // moving 4 px a step; every step is a whole frame of the window, which
  // is drawn in software here. As it fades the steps space out (see
  // stepAfter), up to kLongestStepMs apart.
  static constexpr int kStepMs = 60;
  static constexpr int kLongestStepMs = 250;

  explicit RippleClock(QObject *parent = nullptr);

  bool running() const { return m_running; }
  // Starting begins a fresh run from t = 0; stopping drops back to 0.
  void setRunning(bool running);
  qreal t() const { return m_t; }
  // False during the rest and while stopped: nothing to draw then.
  bool growing() const { return m_step.isActive(); }
  // Whether any timer of the clock waits (tests: a stopped clock wakes nobody).
  bool waiting() const { return m_step.isActive() || m_rest.isActive(); }

  int growMs() const { return m_growMs; }
  void setGrowMs(int ms);
  int restMs() const { return m_rest.interval(); }
  void setRestMs(int ms);
  int stepMs() const { return m_stepMs; }
  // The wait before the next step at `t`: what a step changes on the screen
  // is the edge's move times the circle's opacity, which falls with 1 - t;
  // the steps space out as it falls, so each changes about as much.
  static int stepAfter(qreal t, int stepMs);
  void setStepMs(int ms);
  // Milliseconds from any fixed point; tests move it by hand.
  void setClock(std::function<qint64()> now) { m_now = std::move(now); }

Q_SIGNALS:
  void runningChanged();
  void tChanged();
  void growingChanged();
  void timingsChanged();

private:
  void begin();
  void step();
  void setT(qreal t);

  bool m_running = false;
  qreal m_t = 0;
  int m_growMs = kGrowMs;
  qint64 m_startedAt = 0;
  int m_stepMs = kStepMs;
  QTimer m_step;
  QTimer m_rest;
  QElapsedTimer m_elapsed;
  std::function<qint64()> m_now;
};
