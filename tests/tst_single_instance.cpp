// One instance per user: a later start reaches the first, and what a crashed
// instance leaves behind never blocks a new start.
#include "shell/single_instance.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The helper modes of this executable, run as the other process.
constexpr auto kClaimMode = "--claim";
constexpr auto kHoldMode = "--hold";

// What a helper process's exit code says about its claim.
int exitCodeOf(SingleInstance::Outcome outcome) {
  switch (outcome) {
  case SingleInstance::Outcome::first:
    return 0;
  case SingleInstance::Outcome::other:
    return 1;
  case SingleInstance::Outcome::failed:
    break;
  }
  return 2;
}

int runHelper(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  const QString mode = QString::fromLocal8Bit(argv[1]);
  SingleInstance instance(QString::fromLocal8Bit(argv[2]), [] {});
  const SingleInstance::Outcome outcome = instance.claim();
  if (mode == QLatin1String(kClaimMode))
    return exitCodeOf(outcome);
  // Holds the name until killed.
  std::printf("%d\n", exitCodeOf(outcome));
  std::fflush(stdout);
  return outcome == SingleInstance::Outcome::first ? app.exec() : exitCodeOf(outcome);
}

// A socket file at `path` that nobody listens on, as a killed process leaves it.
bool makeDeadSocket(const QString &path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0)
    return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray bytes = QFile::encodeName(path);
  std::strncpy(address.sun_path, bytes.constData(), sizeof(address.sun_path) - 1);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
  ::close(fd);
  return bound;
}

} // namespace

class TestSingleInstance : public QObject {
  Q_OBJECT

private:
  QString uniqueName() {
    return QStringLiteral("tossly-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(++m_names);
  }
  static QString socketPath(const QString &name) { return QDir::tempPath() + QLatin1Char('/') + name; }

  // Starts this binary as a later instance of `name` and waits for its end;
  // the first instance answers from the event loop, which runs meanwhile.
  static void startLater(const QString &name, int *exitCode) {
    QProcess later;
    later.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kClaimMode), name});
    QVERIFY(later.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(later.state(), QProcess::NotRunning, 10000);
    QCOMPARE(later.exitStatus(), QProcess::NormalExit);
    *exitCode = later.exitCode();
  }

  int m_names = 0;

private Q_SLOTS:
  // The first start listens; a later one (another process) asks it to show
  // its window, gets the answer and ends as "another instance runs".
  void laterStartReachesTheFirst() {
    const QString name = uniqueName();
    int shown = 0;
    SingleInstance first(name, [&shown] { ++shown; });
    QCOMPARE(first.claim(), SingleInstance::Outcome::first);

    for (int start = 1; start <= 2; ++start) {
      int exitCode = -1;
      startLater(name, &exitCode);
      QCOMPARE(exitCode, 1);
      QCOMPARE(shown, start);
    }
  }

  void leftoversDoNotBlockAStart_data() {
    QTest::addColumn<bool>("socket");
    QTest::newRow("socket file nobody listens on") << true;
    QTest::newRow("plain file under the name") << false;
  }
  void leftoversDoNotBlockAStart() {
    QFETCH(bool, socket);
    const QString name = uniqueName();
    const QString path = socketPath(name);
    if (socket) {
      QVERIFY(makeDeadSocket(path));
    } else {
      QFile file(path);
      QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QVERIFY(QFile::exists(path));
    SingleInstance instance(name, [] {});
    QCOMPARE(instance.claim(), SingleInstance::Outcome::first);
    QCOMPARE(instance.fullServerName(), path);
  }

  // An instance killed outright leaves its socket behind; the next start
  // takes the name over and is itself reachable.
  void killedInstanceIsTakenOver() {
    const QString name = uniqueName();
    QProcess holder;
    holder.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kHoldMode), name});
    QVERIFY(holder.waitForStarted());
    QVERIFY(holder.waitForReadyRead(10000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("0"));
    QVERIFY(QFile::exists(socketPath(name)));

    ::kill(pid_t(holder.processId()), SIGKILL);
    QVERIFY(holder.waitForFinished(10000));
    QVERIFY2(QFile::exists(socketPath(name)), "a killed instance leaves its socket");

    int shown = 0;
    SingleInstance next(name, [&shown] { ++shown; });
    QCOMPARE(next.claim(), SingleInstance::Outcome::first);

    int exitCode = -1;
    startLater(name, &exitCode);
    QCOMPARE(exitCode, 1);
    QCOMPARE(shown, 1);
  }

  // A client that connects and says too much or nothing is dropped; the
  // instance still answers the next start.
  void misbehavingClientsDoNotStopTheFirst() {
    const QString name = uniqueName();
    int shown = 0;
    SingleInstance first(name, [&shown] { ++shown; });
    QCOMPARE(first.claim(), SingleInstance::Outcome::first);

    QLocalSocket flood;
    flood.connectToServer(name);
    QVERIFY(flood.waitForConnected(5000));
    flood.write(QByteArray(int(SingleInstance::kMaxRequestBytes) * 4, 'x'));
    flood.flush();
    QTRY_COMPARE_WITH_TIMEOUT(flood.state(), QLocalSocket::UnconnectedState, 5000);
    QLocalSocket wrong;
    wrong.connectToServer(name);
    QVERIFY(wrong.waitForConnected(5000));
    wrong.write("hide\n");
    wrong.flush();
    QTRY_COMPARE_WITH_TIMEOUT(wrong.state(), QLocalSocket::UnconnectedState, 5000);
    QCOMPARE(shown, 0);

    int exitCode = -1;
    startLater(name, &exitCode);
    QCOMPARE(exitCode, 1);
    QCOMPARE(shown, 1);
  }

  void defaultNameIsPerUserAndHome() {
    const QString name = SingleInstance::defaultName();
    QVERIFY(name.startsWith(QStringLiteral("tossly-%1-").arg(::getuid())));
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", "/tmp/some-other-home");
    const QString other = SingleInstance::defaultName();
    qputenv("HOME", home);
    QVERIFY(other != name);
    QCOMPARE(SingleInstance::defaultName(), name);
  }
};

int main(int argc, char **argv) {
  if (argc == 3 && (std::strcmp(argv[1], kClaimMode) == 0 || std::strcmp(argv[1], kHoldMode) == 0))
    return runHelper(argc, argv);
  QCoreApplication app(argc, argv);
  TestSingleInstance test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_single_instance.moc"
