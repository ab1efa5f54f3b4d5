#pragma once

#include "model/device.h"
#include "platform/platform.h"
#include "ssdp/ssdp_datagram.h"

#include <QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>

class QUdpSocket;

struct SSDPTimings {
  std::chrono::milliseconds announceInterval{4000};
  std::chrono::milliseconds searchInterval{5000};
  // How long a stop lets the farewells go out before it returns.
  std::chrono::milliseconds stopWait{500};
  quint16 port = ssdp::kDefaultPort;
};

// Announces the local device on the multicast group, answers searches and
// streams the peers it hears. One sending socket per interface; a single
// listening socket on 0.0.0.0 hears the group on every interface.
class SSDP final : public QObject {
  Q_OBJECT
public:
  static constexpr int kCacheControl = 15;

  SSDP(const Device &device, const Platform &platform, SSDPTimings timings = {}, QObject *parent = nullptr);
  ~SSDP() override;

  // The announced local device; the registry hands it over before every start.
  void setDevice(const Device &device) { m_device = device; }
  const Device &device() const { return m_device; }
  const SSDPTimings &timings() const { return m_timings; }

  // Stops, then binds and announces afresh; failures are logged, never thrown.
  QCoro::Task<> start();
  // Says goodbye, closes every socket and waits stopWait.
  QCoro::Task<> stop();
  // One "alive" now.
  QCoro::Task<> notify();
  // One "search_request" now and every searchInterval after.
  void search();
  bool isRunning() const { return !m_sendSockets.isEmpty() && !m_stopped; }

Q_SIGNALS:
  // A peer that announced itself or answered our search.
  void clients(const Device &device);

private:
  QCoro::Task<> _stop();
  void _startSteps();
  QUdpSocket *_rawDatagramSocket(const QHostAddress &address);
  void _joinOnSendingSocket(QUdpSocket &socket, const NetworkInterfaceInfo &iface);
  void _joinOnListeningSocket(const NetworkInterfaceInfo &iface);
  void _sendData(const QByteArray &bytes, const QHostAddress &address, quint16 port);
  void _sendToGroup(SsdpMessageType type);
  void _readPending(QUdpSocket *socket);
  void _onDatagram(const QByteArray &bytes, const QHostAddress &sender, quint16 senderPort);
  void _onListeningSocketLost();

  Device m_device;
  const Platform &m_platform;
  SSDPTimings m_timings;
  QList<QUdpSocket *> m_sendSockets;
  QPointer<QUdpSocket> m_listenSocket;
  QTimer m_announceTimer;
  QTimer m_searchTimer;
  bool m_stopped = true;
  // Bumped by every start and stop, so that only the latest call carries on
  // after a wait.
  quint64 m_generation = 0;
  bool m_restartPending = false;
};
