#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>

// Keeps one instance per user: the first start listens on a local socket of
// a per-user name; a later start finds it, asks it to show its window and
// ends. A socket left behind by a killed instance answers nobody: it is
// removed and the new start takes the name over.
class SingleInstance final : public QObject {
  Q_OBJECT
public:
  // What a later start sends, and the byte the first instance answers with.
  static constexpr char kShowRequest[] = "show\n";
  static constexpr char kShownAnswer = '1';
  // Bounds on what one connection may cost the running instance.
  static constexpr qint64 kMaxRequestBytes = 64;
  static constexpr std::chrono::milliseconds kRequestTimeout{3000};
  // How long a later start waits for the first to connect and to answer.
  static constexpr std::chrono::milliseconds kConnectTimeout{1000};
  static constexpr std::chrono::milliseconds kAnswerTimeout{3000};
  static constexpr int kMaxPendingConnections = 4;

  enum class Outcome {
    // This is the first instance: it listens now.
    first,
    // Another instance runs and was asked to show its window.
    other,
    // Neither: the name could not be taken (the start goes on without the guard).
    failed,
  };

  // `onShow` runs in the first instance for each show request.
  explicit SingleInstance(QString name, std::function<void()> onShow, QObject *parent = nullptr);

  // The per-user name: the user id and the home folder on Unix (so that
  // separate homes, as in tests, do not meet), the user name on Windows.
  static QString defaultName();

  Outcome claim();
  const QString &name() const { return m_name; }
  QString fullServerName() const { return m_server.fullServerName(); }

private:
  // Asks the instance listening on the name to show its window; false when
  // nobody answers there.
  bool askRunning();
  void onConnection();

  QString m_name;
  std::function<void()> m_onShow;
  QLocalServer m_server;
};
