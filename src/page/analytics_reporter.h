#pragma once

#include <QString>

// Records the program's launch. It only writes to the log: nothing is sent
// anywhere, and nothing it does can fail the start.
class AnalyticsReporter final {
public:
  AnalyticsReporter();

  void reportAppLaunch(const QString &version);
  // The identity of this run, a fresh UUID per process.
  const QString &session() const { return m_session; }

private:
  QString m_session;
};
