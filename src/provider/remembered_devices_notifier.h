#pragma once

#include "config/host_port.h"
#include "model/device.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

class DeviceInfoNotifier;
class HttpClient;
class PreferencesStore;
class SSDPNotifier;
class SleepNotifier;

struct RememberedDevicesOptions {
  // How often every remembered address is asked again.
  std::chrono::milliseconds askInterval{10000};
  // The ports asked when an address names none; the server's range when empty.
  QList<int> ports;
  // The sleep flag; none: never asleep.
  SleepNotifier *sleep = nullptr;
};

// Devices added by their address, for networks where discovery cannot reach
// them (multicast dropped, another subnet). The addresses are kept in the
// preferences, which the window and `tossly serve` share; each is asked for
// its info at start and every askInterval, and a device that answers joins
// the registry as one that proved its address. One that stops answering
// leaves it as any silent peer does.
class RememberedDevicesNotifier final : public QObject {
  Q_OBJECT
public:
  // At most this many addresses are remembered; the rest of a longer stored list is ignored.
  static constexpr int kMaxEntries = 64;
  static constexpr auto kPreferencesKey = "rememberedDevices";

  struct Answer {
    Device device; // realIp and port are where it answered
    QByteArray certificateSha256;
  };
  // What adding an address came to: the device, or why there is none.
  struct AddResult {
    std::optional<Device> device;
    // Set when the text is not an address at all.
    QString invalid;
  };

  // `preferences` is asked for the store whenever the list is read or
  // written: it is opened after the notifier is made.
  RememberedDevicesNotifier(std::function<PreferencesStore &()> preferences, SSDPNotifier &registry,
                            DeviceInfoNotifier &deviceInfo, HttpClient &probeClient,
                            RememberedDevicesOptions options = {}, QObject *parent = nullptr);
  ~RememberedDevicesNotifier() override;

  // The remembered addresses as entered ("host" or "host:port"), oldest first.
  const QStringList &state() const { return m_state; }

  // Reads the list from the preferences; entries that are not addresses are dropped.
  void load();
  // Asks every remembered address now and then every askInterval; while
  // the sleep flag is set no round is due, and waking asks at once.
  void start();
  void stop();
  bool isStarted() const { return m_started; }
  // Whether a next round is timed (not while stopped or asleep).
  bool roundDue() const { return m_timer.isActive(); }

  // Asks `text` for its info; a device that answers is remembered and listed at once.
  QCoro::Task<AddResult> add(QString text);
  // Forgets the addresses with `text`'s host (or exactly `text` when it names
  // a port); their devices leave the list. False when none was remembered.
  bool forget(const QString &text);

  // The remembered address a listed device answered at; empty when it was not added by address.
  QString addressOf(const QString &token) const { return m_answering.value(token); }

  // Asks `where` for its info on its port, or on each port of the server's
  // range when `portGiven` is false; none when no Tossly device answers.
  QCoro::Task<std::optional<Answer>> ask(HostPort where, bool portGiven);

  // The form an address is remembered in: the host (names in lower case),
  // with the port only when one was given. Empty for what is not an address.
  static QString normalized(const QString &text, QString *error = nullptr);
  // What the preferences hold for `addresses`, and back: at most kMaxEntries
  // addresses, each checked, without repeats.
  static QString toStored(const QStringList &addresses);
  static QStringList fromStored(const QString &stored);

Q_SIGNALS:
  // The remembered addresses or the devices answering at them changed.
  void changed();

private:
  void askAll();
  QCoro::Task<> askOne(QString address);
  void save();
  void setAnswering(const QString &address, const QString &token);
  bool listedAt(const QString &token, const QString &address) const;

  std::function<PreferencesStore &()> m_preferences;
  SSDPNotifier &m_registry;
  DeviceInfoNotifier &m_deviceInfo;
  HttpClient &m_probeClient;
  RememberedDevicesOptions m_options;
  QStringList m_state;
  // What the preferences held when last read or written.
  QString m_lastStored;
  bool m_loaded = false;
  // token -> the remembered address it answered at
  QHash<QString, QString> m_answering;
  // Addresses being asked; a round does not ask them twice.
  QStringList m_asking;
  bool m_started = false;
  QTimer m_timer;
};
