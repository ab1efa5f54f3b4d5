#include "shell/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#if defined(Q_OS_WIN)
#include <QtCore/qt_windows.h>
#else
#include <unistd.h>
#endif

SingleInstance::SingleInstance(QString name, std::function<void()> onShow, QObject *parent)
    : QObject(parent), m_name(std::move(name)), m_onShow(std::move(onShow)) {
  m_server.setMaxPendingConnections(kMaxPendingConnections);
  // Only this user may reach the socket.
  m_server.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
}

QString SingleInstance::defaultName() {
#if defined(Q_OS_WIN)
  // Named pipes on Windows; the user name keeps users apart.
  return QStringLiteral("tossly-") + qEnvironmentVariable("USERNAME");
#else
  const QByteArray home = QCryptographicHash::hash(QDir::homePath().toUtf8(), QCryptographicHash::Sha1).toHex();
  return QStringLiteral("tossly-%1-%2").arg(::getuid()).arg(QString::fromLatin1(home.left(12)));
#endif
}

SingleInstance::Outcome SingleInstance::claim() {
  if (askRunning())
    return Outcome::other;
  // Nobody answered: whatever is left under the name is stale.
  QLocalServer::removeServer(m_name);
  if (m_server.listen(m_name))
    return Outcome::first;
  // Another start may have taken the name meanwhile.
  if (askRunning())
    return Outcome::other;
  return Outcome::failed;
}

bool SingleInstance::askRunning() {
  QLocalSocket socket;
  socket.connectToServer(m_name);
  if (!socket.waitForConnected(int(kConnectTimeout.count())))
    return false;
  socket.write(kShowRequest, qint64(sizeof(kShowRequest) - 1));
  socket.flush();
  // A running instance that does not answer in time still holds the name: it counts as running.
  if (socket.waitForReadyRead(int(kAnswerTimeout.count())))
    socket.read(1);
  socket.disconnectFromServer();
  return true;
}

void SingleInstance::onConnection() {
  while (QLocalSocket *socket = m_server.nextPendingConnection()) {
    QPointer<QLocalSocket> guard(socket);
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // A client that says nothing in time is dropped.
    QTimer::singleShot(kRequestTimeout, socket, [socket] { socket->abort(); });
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      const QByteArray request(kShowRequest, qsizetype(sizeof(kShowRequest) - 1));
      if (socket->bytesAvailable() > kMaxRequestBytes) {
        socket->abort();
        return;
      }
      if (!socket->canReadLine())
        return;
      const QByteArray line = socket->readLine(kMaxRequestBytes);
      if (line == request) {
        if (m_onShow)
          m_onShow();
        socket->write(&kShownAnswer, 1);
        socket->flush();
      }
      socket->disconnectFromServer();
    });
  }
}
