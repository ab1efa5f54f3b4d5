/*
 * Announces the local device over UDP multicast, listens for peers and answers their searches.
 * start() first runs _stop(), then _startSteps() binds one listening socket and a sending socket
 * per interface, and an alive goes out. Incoming datagrams go through _readPending to _onDatagram,
 * which lets handleDatagram decide and then emits clients or sends an answer. Two timers repeat
 * the alive and the search while m_sendSockets has entries. m_generation ties a waiting start() to
 * the latest call, and a lost listening socket leads back to start().
 */
#include "ssdp/ssdp.h"

#include "config/utils.h"
#include "platform/platform.h"
#include "utils/logger.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QUdpSocket>

#include <exception>
#include <stdexcept>

#ifdef Q_OS_UNIX
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

constexpr int kSendingTtl = 255;
constexpr int kListeningTtl = 100;

const QHostAddress &groupAddress() {
  static const QHostAddress group{QLatin1String(ssdp::kMulticastGroup)};
  return group;
}

QString describe(const std::exception_ptr &failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception &e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

// A failed read on the listening socket that says nothing about the socket
// itself: the next datagram may well arrive.
bool isTransient(QAbstractSocket::SocketError error) {
  switch (error) {
  case QAbstractSocket::TemporaryError:
  case QAbstractSocket::ConnectionRefusedError:
  case QAbstractSocket::DatagramTooLargeError:
  case QAbstractSocket::NetworkError:
  case QAbstractSocket::HostNotFoundError:
  case QAbstractSocket::SocketTimeoutError:
    return true;
  default:
    return false;
  }
}

#ifdef Q_OS_UNIX
QString lastSystemError() { return qt_error_string(errno); }

in_addr inAddr(const QHostAddress &address) {
  in_addr value{};
  value.s_addr = htonl(address.toIPv4Address());
  return value;
}

// Qt's own bind sets SO_REUSEADDR only (on Linux), while other responders on
// the port may have bound with SO_REUSEPORT; so both are set here, on a
// descriptor made by hand, and Qt takes it over bound.
bool bindReusingPort(QUdpSocket &socket, const QHostAddress &address, quint16 port, QString &error) {
  if (address.protocol() != QAbstractSocket::IPv4Protocol) {
    error = QStringLiteral("not an IPv4 address: ") + address.toString();
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    error = lastSystemError();
    return false;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  const int on = 1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr = inAddr(address);
  // The options must be set before the bind, which is where the system decides whether the port
  // can be shared. The chain stops at the first failure, so errno still belongs to that call.
  const bool bound = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
#ifdef SO_REUSEPORT
                     ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
#endif
                     ::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0;
  if (!bound) {
    // Read before the close below, which may overwrite errno.
    error = lastSystemError();
    ::close(fd);
    return false;
  }
  if (!socket.setSocketDescriptor(fd, QAbstractSocket::BoundState)) {
    error = socket.errorString();
    ::close(fd);
    return false;
  }
  return true;
}
#endif

// Joins the group on the interface; "" on success, the reason otherwise.
QString joinGroup(QUdpSocket &socket, const NetworkInterfaceInfo &iface) {
#ifdef Q_OS_UNIX
  // By the interface's address, which the platform gave us, rather than by
  // a name the system may not know.
  ip_mreq request{};
  request.imr_multiaddr = inAddr(groupAddress());
  request.imr_interface = inAddr(iface.ipv4.first());
  if (::setsockopt(static_cast<int>(socket.socketDescriptor()), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request,
                   sizeof request) != 0)
    return lastSystemError();
  return {};
#else
  if (!socket.joinMulticastGroup(groupAddress(), QNetworkInterface::interfaceFromName(iface.name)))
    return socket.errorString();
  return {};
#endif
}

// Makes the socket send its multicast out of this interface.
QString setOutgoingInterface(QUdpSocket &socket, const NetworkInterfaceInfo &iface) {
#ifdef Q_OS_UNIX
  // Without this the system picks the interface from its routes, and several sending sockets could
  // send out of the same one. first() needs at least one IPv4 address on the interface.
  const in_addr address = inAddr(iface.ipv4.first());
  if (::setsockopt(static_cast<int>(socket.socketDescriptor()), IPPROTO_IP, IP_MULTICAST_IF, &address,
                   sizeof address) != 0)
    return lastSystemError();
  return {};
#else
  const QNetworkInterface system = QNetworkInterface::interfaceFromName(iface.name);
  if (!system.isValid())
    return QStringLiteral("no interface named ") + iface.name;
  socket.setMulticastInterface(system);
  return {};
#endif
}

void enableBroadcast(QUdpSocket &socket) {
#ifdef Q_OS_UNIX
  const int on = 1;
  ::setsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
#else
  Q_UNUSED(socket); // Qt turns broadcast on for every UDP socket it opens
#endif
}

// May run inside a signal of this very socket, when a receiver of clients stops us: hence
// deleteLater rather than delete. Disconnecting first keeps the close from calling our handlers
// again.
void closeSocket(QUdpSocket *socket) {
  if (!socket)
    return;
  socket->disconnect();
  socket->close();
  socket->deleteLater();
}

} // namespace

SSDP::SSDP(const Device &device, const Platform &platform, SSDPTimings timings, QObject *parent)
    : QObject(parent), m_device(device), m_platform(platform), m_timings(timings) {
  connect(&m_announceTimer, &QTimer::timeout, this, [this] {
    if (!m_sendSockets.isEmpty())
      _sendToGroup(SsdpMessageType::alive);
  });
  connect(&m_searchTimer, &QTimer::timeout, this, [this] {
    if (!m_sendSockets.isEmpty())
      _sendToGroup(SsdpMessageType::searchRequest);
  });
}

SSDP::~SSDP() {
  closeSocket(m_listenSocket);
  for (QUdpSocket *socket : std::as_const(m_sendSockets))
    closeSocket(socket);
}

QCoro::Task<> SSDP::start() {
  // Other code runs during the wait in _stop. If this call takes 1 and a second one takes 2
  // meanwhile, the first wakes, sees 2 and leaves the sockets to the second. self is tested first
  // because m_generation is gone with a destroyed object.
  const quint64 generation = ++m_generation;
  QPointer<SSDP> self(this);
  co_await _stop();
  // Destroyed, stopped or started again meanwhile: the later call decides.
  if (!self || generation != m_generation)
    co_return;

  logger.info(QStringLiteral("ssdp start"));
  m_announceTimer.start(m_timings.announceInterval);
  // A throw from _startSteps skips the first alive but leaves the announce timer running; sockets
  // opened before it stay in the members until the next _stop closes them.
  try {
    _startSteps();
    co_await notify();
  } catch (...) {
    logger.info(QStringLiteral("ssdp start error:") + describe(std::current_exception()));
  }
}

void SSDP::_startSteps() {
  m_listenSocket = _rawDatagramSocket(QHostAddress(QHostAddress::AnyIPv4));

  for (const NetworkInterfaceInfo &iface : Utils::getCurrentInterfaces(m_platform)) {
    QUdpSocket *socket = _rawDatagramSocket(iface.ipv4.first());
    // Listed before the joins, whose failures are merely logged, so that _stop finds the socket
    // even if a later interface throws.
    m_sendSockets.append(socket);
    _joinOnSendingSocket(*socket, iface);
    _joinOnListeningSocket(iface);
  }

  enableBroadcast(*m_listenSocket);
  m_listenSocket->setSocketOption(QAbstractSocket::MulticastTtlOption, kListeningTtl);
  // Reached once every bind has succeeded; after a throw above, isRunning() stays false.
  m_stopped = false;

  QUdpSocket *listener = m_listenSocket;
  connect(listener, &QUdpSocket::readyRead, this, [this, listener] { _readPending(listener); });
  connect(listener, &QUdpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
    if (!isTransient(error))
      _onListeningSocketLost();
  });
  // A search is answered to the address and port it came from, which is a
  // sending socket of the searcher: the system hands such unicast to the
  // socket bound to that very address, never to the one on 0.0.0.0.
  for (QUdpSocket *socket : std::as_const(m_sendSockets))
    connect(socket, &QUdpSocket::readyRead, this, [this, socket] { _readPending(socket); });
  // Anything already queued arrived before the connections.
  _readPending(listener);
}

// Returns a bound socket owned by this object, never null. When the first bind fails, its reason
// is logged and Qt's bind is tried with the address reuse hint alone; when that fails too, its
// reason is thrown.
QUdpSocket *SSDP::_rawDatagramSocket(const QHostAddress &address) {
  auto *socket = new QUdpSocket(this);
  QString error;
#ifdef Q_OS_UNIX
  bool bound = bindReusingPort(*socket, address, m_timings.port, error);
#else
  bool bound = socket->bind(address, m_timings.port, QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint);
  if (!bound)
    error = socket->errorString();
#endif
  if (!bound) {
    logger.info(QStringLiteral("ssdp start error retry reusePort=false:") + error);
    socket->close();
    bound = socket->bind(address, m_timings.port, QAbstractSocket::ReuseAddressHint);
    if (!bound) {
      error = socket->errorString();
      delete socket;
      throw std::runtime_error(error.toStdString());
    }
  }
  socket->setSocketOption(QAbstractSocket::MulticastTtlOption, kSendingTtl);
  return socket;
}

void SSDP::_joinOnSendingSocket(QUdpSocket &socket, const NetworkInterfaceInfo &iface) {
  QString error = joinGroup(socket, iface);
  if (error.isEmpty())
    error = setOutgoingInterface(socket, iface);
  if (!error.isEmpty())
    logger.info(QStringLiteral("ssdp setRawOption error:") + error);
}

void SSDP::_joinOnListeningSocket(const NetworkInterfaceInfo &iface) {
  const QString error = joinGroup(*m_listenSocket, iface);
  if (!error.isEmpty())
    logger.info(QStringLiteral("ssdp joinMulticast error:") + error);
}

QCoro::Task<> SSDP::stop() {
  // Makes a start() still waiting in _stop give up, so that it cannot reopen the sockets after
  // this stop.
  ++m_generation;
  co_await _stop();
}

// The farewell has to go out before the sending sockets are closed and the list is cleared. All of
// this happens before the wait, and nothing after it touches the object, which may be gone by
// then.
QCoro::Task<> SSDP::_stop() {
  logger.info(QStringLiteral("ssdp stop"));
  m_searchTimer.stop();
  if (m_listenSocket) {
    closeSocket(m_listenSocket);
    m_listenSocket = nullptr;
    m_stopped = true;
    logger.info(QStringLiteral("ssdp socket closed"));
  }
  m_announceTimer.stop();
  if (!m_sendSockets.isEmpty())
    _sendToGroup(SsdpMessageType::byebye);
  for (QUdpSocket *socket : std::as_const(m_sendSockets))
    closeSocket(socket);
  m_sendSockets.clear();
  co_await QCoro::sleepFor(m_timings.stopWait);
}

QCoro::Task<> SSDP::notify() {
  if (!m_sendSockets.isEmpty())
    _sendToGroup(SsdpMessageType::alive);
  co_return;
}

// Without sending sockets the timer is not started, and _stop halts it, so a search has to be
// asked for again after a restart. Calling again while it runs sends at once and starts the
// interval afresh.
void SSDP::search() {
  if (m_sendSockets.isEmpty())
    return;
  _sendToGroup(SsdpMessageType::searchRequest);
  m_searchTimer.start(m_timings.searchInterval);
}

// One DUID per call: with three interfaces the same bytes leave three times, and the next call
// gets a new DUID.
void SSDP::_sendToGroup(SsdpMessageType type) {
  _sendData(buildDatagram(type, m_device, kCacheControl, ssdp::newDuid()), groupAddress(), m_timings.port);
}

// Writes from every sending socket, search answers included, and a failed write on one does not
// stop the rest.
void SSDP::_sendData(const QByteArray &bytes, const QHostAddress &address, quint16 port) {
  for (QUdpSocket *socket : std::as_const(m_sendSockets)) {
    if (socket->writeDatagram(bytes, address, port) != bytes.size())
      logger.error(QStringLiteral("ssdp _sendData:"));
  }
}

void SSDP::_readPending(QUdpSocket *socket) {
  // Handling a datagram may stop or restart us, which closes this socket.
  QPointer<QUdpSocket> guard(socket);
  // The state test matters as well as the guard: closeSocket defers the deletion, so a closed
  // socket can still be non-null here.
  while (guard && guard->state() == QAbstractSocket::BoundState && guard->hasPendingDatagrams()) {
    const QNetworkDatagram datagram = guard->receiveDatagram();
    if (!datagram.isValid())
      break;
    _onDatagram(datagram.data(), datagram.senderAddress(), static_cast<quint16>(datagram.senderPort()));
  }
}

void SSDP::_onDatagram(const QByteArray &bytes, const QHostAddress &sender, quint16 senderPort) {
  const SsdpAction action = handleDatagram(bytes, m_device.token, QDateTime::currentMSecsSinceEpoch());
  switch (action.kind) {
  case SsdpAction::Kind::publish:
    Q_EMIT clients(*action.device);
    break;
  case SsdpAction::Kind::answerSearch:
    _sendData(buildDatagram(SsdpMessageType::searchResponse, m_device, kCacheControl, ssdp::newDuid()), sender,
              senderPort);
    break;
  case SsdpAction::Kind::forget:
  case SsdpAction::Kind::ignore:
  case SsdpAction::Kind::invalid:
    break;
  }
}

void SSDP::_onListeningSocketLost() {
  // isRunning() turns false at once, although the sending sockets stay open until the restart.
  // Further errors before the restart share one timer shot, and the flag is cleared before start()
  // so that a later loss can schedule another.
  m_stopped = true;
  logger.info(QStringLiteral("ssdp socket closed"));
  if (m_restartPending)
    return;
  m_restartPending = true;
  // Outside the socket's own signal, since the restart closes that socket.
  QTimer::singleShot(0, this, [this] {
    m_restartPending = false;
    start();
  });
}
