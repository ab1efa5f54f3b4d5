#pragma once

#include "model/known_device.h"
#include "net/security_context.h"

#include <QByteArray>
#include <QCoroTask>
#include <QFileSystemWatcher>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

class HttpClient;

// Where a peer proved its token: the address that answered one of our
// requests as that token, and the certificate its server presented there.
struct AddressProof {
  QString address;
  QByteArray certificate;
  bool operator==(const AddressProof &) const = default;
};

// What connecting back to the server of a claimed token showed.
struct ClaimCheck {
  // The server at the address answered its info as the token.
  bool answered = false;
  // The certificate it presented (SHA-256), its name and its port.
  QByteArray certificate;
  QString name;
  int port = 0;
  // The token is a known device and the certificate is the one stored for it.
  bool known = false;
  // The token is a known device, but the server presented another
  // certificate (or none answered as the token): someone may be borrowing it.
  bool knownTokenMismatch = false;
};

struct DeviceIdentityOptions {
  // The folder of the key file and the known devices; empty: nothing is kept
  // (a fresh key each load, known devices in memory only).
  QString configDir;
  // A change of the known devices file by another process is read this long
  // after it is noticed, so that a burst of events costs one read.
  std::chrono::milliseconds reloadDelay{200};
  // The whole of one claim check, every port tried included.
  std::chrono::milliseconds claimCheckLimit{5000};
};

// What ties a device token to a key, in one place: this device's own TLS
// key and certificate, kept across restarts; the addresses and certificates
// peers proved (the registry's proofs and the send session's pins); and the
// devices the user trusts, shared with other processes through a file in
// the config folder.
class DeviceIdentity final : public QObject {
  Q_OBJECT
public:
  // Key and certificate as PEM, readable by the user only (0600).
  static constexpr auto kKeyFileName = "identity.pem";
  static constexpr auto kKnownDevicesFileName = "known_devices.json";
  // The stored certificate's validity; peers accept any certificate, and
  // the pins on it must not change with a date.
  static constexpr qint64 kStoredCertificateValiditySeconds = qint64(20) * 365 * 86400;

  // A change of the known devices: the new list from the current one.
  using KnownChange = std::function<QList<KnownDevice>(QList<KnownDevice>)>;

  explicit DeviceIdentity(DeviceIdentityOptions options = {}, QObject *parent = nullptr);
  ~DeviceIdentity() override;

  // ---- This device's key ----
  // Reads the stored key and certificate, or makes a new pair and stores it
  // (the log says why); off the event loop. Later calls give the same pair.
  // Throws std::runtime_error when no pair can be made.
  QCoro::Task<SecurityContextResult> loadOwnIdentity();
  // SHA-256 of the own certificate; empty until loaded.
  const QByteArray &ownFingerprint() const { return m_ownFingerprint; }

  // ---- Address proofs ----
  enum class ProofChange { added, same, newCertificate };
  bool isProven(const QString &token) const { return m_proofs.contains(token); }
  std::optional<AddressProof> proof(const QString &token) const;
  // Records that `address` answered as `token`; an empty certificate keeps
  // the one known.
  ProofChange prove(const QString &token, const QString &address, const QByteArray &certificate);
  void dropProof(const QString &token);
  // Drops every proof whose token `keep` refuses.
  void keepProofs(const std::function<bool(const QString &token)> &keep);
  // The certificate a send to `token` must meet; empty: any.
  QByteArray pinFor(const QString &token) const;

  // ---- Known devices ----
  const QList<KnownDevice> &knownDevices() const { return m_known; }
  std::optional<KnownDevice> knownDevice(const QString &token) const;
  // Loads the stored list (off the event loop) and watches it for changes
  // by other processes. A missing file is an empty list.
  QCoro::Task<> loadKnownDevices();
  // Adds or replaces the entry with the same token, in the file first (a
  // read, change and rewrite under a lock, so that another process's change
  // is never lost); throws std::runtime_error when the file cannot be written.
  QCoro::Task<> addKnownDevice(KnownDevice device);
  // Removes the entry; false when there was none.
  QCoro::Task<bool> forgetKnownDevice(QString token);

  // ---- Claims ----
  // Connects back to `address` on each of `ports` in turn (stopping at the
  // first server that answers as `token`, and after the check limit) and
  // compares the certificate with the one stored for `token`.
  QCoro::Task<ClaimCheck> checkClaim(HttpClient &client, QString address, QString token, QList<int> ports,
                                     QString ownToken);

Q_SIGNALS:
  void knownDevicesChanged();

private:
  QString knownDevicesPath() const;
  void watchKnownDevices();
  void setKnown(QList<KnownDevice> devices);
  // Applies `change` to the stored list (or, without a folder, to the one in
  // memory) and takes the result; false when this identity went meanwhile.
  QCoro::Task<bool> changeKnownDevices(KnownChange change);

  DeviceIdentityOptions m_options;
  std::optional<SecurityContextResult> m_own;
  QByteArray m_ownFingerprint;
  QHash<QString, AddressProof> m_proofs;
  QList<KnownDevice> m_known;
  QFileSystemWatcher m_watcher;
  QTimer m_reloadTimer;
  bool m_reloading = false;
};

// SHA-256 of a PEM certificate's DER form; empty when it does not parse.
QByteArray certificateFingerprint(const QByteArray &certificatePem);
