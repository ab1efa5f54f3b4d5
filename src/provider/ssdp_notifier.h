#pragma once

#include "model/device.h"
#include "ssdp/loop_discovery.h"
#include "ssdp/ssdp.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>

class DeviceIdentity;
class DeviceInfoNotifier;
class Discovery;
class HttpClient;
class Platform;
class SleepNotifier;

struct SSDPNotifierOptions {
  // The interfaces the announcer uses; without a platform nothing is announced.
  const Platform *platform = nullptr;
  // The sleep flag; none: never asleep.
  SleepNotifier *sleep = nullptr;
  SSDPTimings announcer;
  LoopDiscoveryTimings sweep;
  std::chrono::milliseconds checkAliveInterval{4000};
  // Peers heard by the announcer or the sweep within this time join the list
  // in one change, so a burst of announcements costs one change, not one each.
  std::chrono::milliseconds mergeInterval{100};
  // Milliseconds since the epoch; the system clock when not given.
  std::function<qint64()> now;
  // Where address proofs are kept; none: the registry keeps its own.
  DeviceIdentity *identity = nullptr;
  // Bounds (the defaults are the class's constants); tests make them small.
  int maxPeers = 512;
  int maxConcurrentChecks = 8;
};

// The live list of peers, one entry per device token, in the order they
// were first heard.
//
// A token belongs to the first host that proves it: one whose address
// answered one of our requests as that token (the address check's info
// answer, a sweep probe's device answer) or that posted to our device route.
// While that entry lives, claims of the token from other addresses are
// refused; it leaves by departure or expiry like any other.
class SSDPNotifier final : public QObject {
  Q_OBJECT
public:
  // Seconds a sign of life stays valid, on every entry the list stores.
  static constexpr qint64 kCacheControl = 15;
  // At most this many peers are listed; a newcomer beyond it displaces the
  // unconfirmed peer heard least recently, and confirmed peers stay.
  static constexpr int kMaxPeers = 512;
  // Address checks running at once; more wait, one per token.
  static constexpr int kMaxConcurrentChecks = 8;
  // Addresses of one peer an address check asks at most.
  static constexpr int kMaxCheckCandidates = 4;
  // Different hosts remembered per unconfirmed token that several claim.
  static constexpr int kMaxClaimants = 8;

  // `probeClient` answers the address checks.
  SSDPNotifier(DeviceInfoNotifier &deviceInfo, HttpClient &probeClient, SSDPNotifierOptions options = {},
               QObject *parent = nullptr);
  ~SSDPNotifier() override;

  const QList<Device> &state() const { return m_state; }

  // Starts the announcer, the sweep and the expiry check, unless running or asleep.
  QCoro::Task<> start();
  // Stops them; the list is kept.
  QCoro::Task<> stop();
  QCoro::Task<> restartStart();
  bool isStarted() const { return m_started; }

  // Merges a peer heard in an announcement, or (with `realIp` set) one that
  // reached us from that address.
  void updateDevice(const Device &device);
  // Merges a peer that introduced itself on the device route.
  void updateDeviceWithRequest(const Device &device);
  // Merges a peer whose address (`realIp`) answered one of our own
  // requests, with the certificate its server presented.
  void updateProvenDevice(const Device &device, const QByteArray &certificateSha256 = {});
  // Records an address confirmed by the send session.
  void updateDeviceRealIp(const Device &device, const QString &address);
  // Removes every peer confirmed at `address`.
  void offlineWithRealIp(const QString &address);
  // Drops every peer whose last sign of life is more than its cacheControl seconds old.
  void checkAlive();

  static bool isExpired(const Device &device, qint64 nowMs);

  // Where the proofs are kept: the identity given in the options, else the registry's own.
  DeviceIdentity &identity() const { return *m_identity; }
  // The client of the address checks.
  HttpClient &probeClient() const { return m_probeClient; }

  // Whether the listed peer with `token` has proved its address.
  bool isConfirmed(const QString &token) const;
  // SHA-256 of the certificate the confirmed peer's server presented; empty
  // when none is known.
  QByteArray certificateFingerprint(const QString &token) const;
  // The addresses of the different hosts that claimed an unconfirmed token,
  // in the order heard; empty unless there are at least two.
  QStringList conflictingClaims(const QString &token) const;

  // Address checks running, and waiting for a free slot.
  int runningChecks() const { return int(m_checking.size()); }
  int queuedChecks() const { return int(m_queuedChecks.size()); }

  // Settles which of a peer's addresses answers as that peer; not awaited by
  // its callers.
  QCoro::Task<> _checkDeviceRealIp(Device device);

Q_SIGNALS:
  void changed(const QList<Device> &devices);

private:
  struct Heard {
    Device device;
    QByteArray certificate;
  };
  // One change of the list being put together.
  struct Change {
    QList<Device> devices;
    QList<bool> removed;
    qsizetype removedCount = 0;
    bool tokensChanged = false;
    QStringList checks;
  };

  void publish(QList<Device> devices, bool tokensChanged = true);
  void commit(Change change);
  void merge(Change &change, const Device &device, const QByteArray &certificate);
  bool makeRoom(Change &change);
  qsizetype indexOf(const QString &token) const { return m_index.value(token, -1); }
  void confirm(const QString &token, const QString &address, const QByteArray &certificate);
  void refuse(const QString &token, const QString &claimant, const QString &confirmedAt);
  void recordClaims(const QString &token, const QString &first, const QString &second);
  void onHeard(const Device &device, const QByteArray &certificate = {});
  void mergeHeard();
  void queueCheck(const QString &token);
  void pumpChecks();
  QCoro::Task<> runCheck(Device device);
  // Sets the address found by a check on the entry it checked, unless the
  // entry changed hands meanwhile.
  void settleCheck(const Device &checked);
  bool isOwnServer(const QString &address, int port) const;
  void onSleepChanged(bool sleeping);

  DeviceInfoNotifier &m_deviceInfo;
  HttpClient &m_probeClient;
  SSDPNotifierOptions m_options;
  std::unique_ptr<DeviceIdentity> m_ownIdentity;
  DeviceIdentity *m_identity = nullptr;
  QList<Device> m_state;
  // token -> position in m_state
  QHash<QString, qsizetype> m_index;
  // Unconfirmed tokens that more than one host claimed: their addresses.
  QHash<QString, QStringList> m_claims;
  // Refused claimants already logged, per confirmed token.
  QHash<QString, QSet<QString>> m_refusalsLogged;
  bool m_full = false;

  QList<Heard> m_heard;
  QHash<QString, qsizetype> m_heardIndex;
  QTimer m_mergeTimer;

  QSet<QString> m_checking;
  QSet<QString> m_recheck;
  QSet<QString> m_queuedChecks;
  std::deque<QString> m_checkOrder;

  bool m_started = false;
  QTimer m_checkAliveTimer;
  std::unique_ptr<SSDP> m_announcer;
  std::unique_ptr<Discovery> m_discovery;
  QList<QMetaObject::Connection> m_subscriptions;
};
