/*
 * Keeps this device's TLS pair, the proofs of where peers answered, and the list of known devices,
 * and tests a peer's claim to a token against that list. The file work sits in free functions that
 * take plain values and return a result with its messages; the coroutines run them through
 * runOffLoop, then log and update the members once the result is back. Since the object may be
 * destroyed during such a wait, a QPointer is tested before members are touched again. Changes to
 * known devices go through the file first and reach memory as the list that was written, while
 * proofs live in memory alone.
 */
#include "provider/device_identity.h"

#include "config/api_route.h"
#include "net/client_error.h"
#include "net/http_client.h"
#include "utils/durable_file.h"
#include "utils/logger.h"
#include "utils/off_loop.h"

#include <QCoroFuture>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QPointer>
#include <QSslCertificate>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>

namespace {

// Far above a key and a certificate, or a list of devices a person keeps;
// a larger file is not ours.
constexpr qint64 kMaxKeyFileBytes = 64 * 1024;
constexpr qint64 kMaxKnownDevicesFileBytes = 4 * 1024 * 1024;
// A name from a peer's info answer is kept up to this length.
constexpr qsizetype kMaxNameLength = 256;
// Another process holds the known devices' lock at most this long.
constexpr int kLockWaitMs = 5000;
// Used both when a temporary file is created and when the permissions of a stored key are narrowed
// again.
constexpr auto kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
// The key file is the key's PEM followed directly by the certificate's; parseKeyFile cuts it at
// this marker.
const QByteArray kCertificateBegin = QByteArrayLiteral("-----BEGIN CERTIFICATE-----");

// Throws when the file cannot be opened or is over the limit. The size is tested before reading,
// and the read asks for one byte more than allowed, so a file that grew in between is noticed too:
// with a limit of 65536, getting 65537 bytes back means too large.
QByteArray readSmallFile(const QString &path, qint64 limit) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw std::runtime_error(file.errorString().toStdString());
  if (file.size() > limit)
    throw std::runtime_error("the file is larger than " + std::to_string(limit) + " bytes");
  QByteArray bytes = file.read(limit + 1);
  if (bytes.size() > limit)
    throw std::runtime_error("the file is larger than " + std::to_string(limit) + " bytes");
  return bytes;
}

// Writes `bytes` under a fresh name next to `path`, owner-only from its
// creation, flushed to the disk. Returns the temporary name.
QString writeTemporary(const QString &path, const QByteArray &bytes) {
  // In the same folder as the target, so that the later rename stays within one file system. The
  // random suffix keeps two processes from sharing a temporary file, and NewOnly makes the open
  // fail if the name exists after all.
  const QString temporary = path + QStringLiteral(".tmp-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
  QFile file(temporary);
  if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, kOwnerOnly))
    throw std::runtime_error(QStringLiteral("cannot create %1: %2").arg(temporary, file.errorString()).toStdString());
  QString error;
  if (file.write(bytes) != bytes.size() || !DurableFile::sync(file, &error)) {
    // A short write leaves `error` empty, so the file's own text is used then. It is read before
    // close(), which resets it.
    const QString why = error.isEmpty() ? file.errorString() : error;
    file.close();
    QFile::remove(temporary);
    throw std::runtime_error(QStringLiteral("cannot write %1: %2").arg(temporary, why).toStdString());
  }
  file.close();
  return temporary;
}

// Puts a finished temporary file in the place of `path`. On failure the temporary is removed and
// the old file stays; after success the folder is synced as well, because the rename is a change
// to the folder, not to the file.
void publish(const QString &temporary, const QString &path) {
  QString error;
  if (!DurableFile::replace(temporary, path, &error)) {
    QFile::remove(temporary);
    throw std::runtime_error(QStringLiteral("cannot replace %1: %2").arg(path, error).toStdString());
  }
  DurableFile::syncFolder(QFileInfo(path).absolutePath());
}

// Splits the stored text at the certificate marker: a marker at offset 1700 gives 1700 bytes of
// key and the rest as certificate. An offset of 0 means no key before it and -1 no certificate, so
// both are refused.
SecurityContextResult parseKeyFile(const QByteArray &bytes) {
  const qsizetype split = bytes.indexOf(kCertificateBegin);
  if (split <= 0)
    throw std::runtime_error("no certificate after the key");
  SecurityContextResult identity{bytes.left(split), bytes.mid(split)};
  checkSecurityContext(identity);
  return identity;
}

// What loading the own key found, for the event loop to log.
struct LoadedKey {
  SecurityContextResult identity;
  QString info;
  QString warning;
};

// Returns a pair even when the disk fails: a stored one if it parses, otherwise a new one, whose
// storing may fail with no more than a warning. Without a folder the pair is fresh and there is
// nothing to log. An exception leaves this function only when generating a pair fails.
LoadedKey loadOrMakeKey(const QString &folder) {
  if (folder.isEmpty())
    return {generateSecurityContext(), {}, {}};
  const QString path = folder + QLatin1Char('/') + QLatin1String(DeviceIdentity::kKeyFileName);
  QString why;
  // Remembered for the storing below: an unreadable file is replaced, while a missing one is
  // created without overwriting, in case another process gets there first.
  const bool exists = QFileInfo::exists(path);
  if (!exists) {
    why = QStringLiteral("there was none");
  } else {
    try {
      LoadedKey loaded{parseKeyFile(readSmallFile(path, kMaxKeyFileBytes)), {}, {}};
      loaded.info = QStringLiteral("Device key loaded from ") + path;
      // Someone widened its permissions: the key is this device's identity.
      constexpr auto kOthers = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                               QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
      // With mode 0644 the group and other read bits match and the file is narrowed to 0600; with
      // 0600 nothing matches. The loaded key is used even if the change of permissions fails.
      if ((QFile::permissions(path) & kOthers) != 0) {
        if (QFile::setPermissions(path, kOwnerOnly))
          loaded.warning = QStringLiteral("Device key %1 was readable by others; now by its owner only").arg(path);
        else
          loaded.warning = QStringLiteral("Device key %1 is readable by others and cannot be changed").arg(path);
      }
      return loaded;
    } catch (const std::exception &error) {
      why = QStringLiteral("the stored one is unreadable: ") + QString::fromLocal8Bit(error.what());
    }
  }

  LoadedKey made{generateSecurityContext(DeviceIdentity::kStoredCertificateValiditySeconds), {}, {}};
  made.info = QStringLiteral("Device key: made a new one, because %1").arg(why);
  // Whatever fails from here on becomes a warning, and the pair already in `made` serves this run.
  try {
    if (!QDir().mkpath(folder))
      throw std::runtime_error(QStringLiteral("cannot create the folder %1").arg(folder).toStdString());
    const QString temporary = writeTemporary(path, made.identity.privateKeyPem + made.identity.certificatePem);
    if (exists) {
      publish(temporary, path);
    } else {
      QString error;
      switch (DurableFile::renameNoReplace(temporary, path, &error)) {
      case DurableFile::RenameResult::renamed:
        DurableFile::syncFolder(folder);
        break;
      case DurableFile::RenameResult::taken: {
        // Another process of this user made one at the same moment: theirs
        // is the device's key, for both.
        QFile::remove(temporary);
        // If their file cannot be read or parsed, the exception lands in the catch below and our
        // own pair is used, unstored.
        LoadedKey theirs{parseKeyFile(readSmallFile(path, kMaxKeyFileBytes)), {}, {}};
        theirs.info = QStringLiteral("Device key loaded from ") + path;
        return theirs;
      }
      case DurableFile::RenameResult::failed:
        QFile::remove(temporary);
        throw std::runtime_error(QStringLiteral("cannot store %1: %2").arg(path, error).toStdString());
      }
    }
    made.info += QStringLiteral("; stored in ") + path;
  } catch (const std::exception &error) {
    made.warning = QStringLiteral("Device key not stored, peers will see a new one at the next start: ") +
                   QString::fromLocal8Bit(error.what());
  }
  return made;
}

// The known devices as stored; a missing file is none.
struct ReadKnown {
  QList<KnownDevice> devices;
  // Empty both after a good read and for a missing file; set only when the file exists but could
  // not be read or parsed.
  QString error;
};

// Turns exceptions into the error text, so a caller can tell a missing file from a broken one
// though both give an empty list.
ReadKnown readKnown(const QString &path) {
  if (!QFileInfo::exists(path))
    return {};
  try {
    return {knownDevicesFromJson(readSmallFile(path, kMaxKnownDevicesFileBytes)), {}};
  } catch (const std::exception &error) {
    return {{}, QString::fromLocal8Bit(error.what())};
  }
}

// Read, change and rewrite under a lock shared with the user's other
// processes, so that two changes at once both hold.
ReadKnown changeKnown(const QString &folder, const QString &path, const DeviceIdentity::KnownChange &change) {
  if (!QDir().mkpath(folder))
    throw std::runtime_error(QStringLiteral("cannot create the folder %1").arg(folder).toStdString());
  // A lock file of its own, since the list itself is replaced by a rename at each change. It is
  // released when `lock` goes out of scope, after the new list is in place.
  QLockFile lock(path + QStringLiteral(".lock"));
  if (!lock.tryLock(kLockWaitMs))
    throw std::runtime_error(QStringLiteral("%1 is locked by another process").arg(path).toStdString());
  // Read again under the lock instead of taking the list in memory, which may lack what another
  // process has just written.
  ReadKnown current = readKnown(path);
  if (!current.error.isEmpty()) {
    // Kept aside, not overwritten: a person may still read what it held.
    const QString aside = path + QStringLiteral(".unreadable");
    // QFile::rename does not overwrite, so an earlier copy must go first; the latest unreadable
    // file is the one kept.
    QFile::remove(aside);
    QFile::rename(path, aside);
    current.error = QStringLiteral("%1 was unreadable (%2); moved to %3").arg(path, current.error, aside);
  }
  // After an unreadable file the change starts from an empty list, so adding one device then
  // writes a list of just that one.
  QList<KnownDevice> next = change(current.devices);
  publish(writeTemporary(path, knownDevicesToJson(next)), path);
  return {std::move(next), current.error};
}

} // namespace

// The result is the 32 raw bytes of the digest, not hex text.
QByteArray certificateFingerprint(const QByteArray &certificatePem) {
  const QSslCertificate certificate(certificatePem, QSsl::Pem);
  if (certificate.isNull())
    return {};
  return certificate.digest(QCryptographicHash::Sha256);
}

DeviceIdentity::DeviceIdentity(DeviceIdentityOptions options, QObject *parent)
    : QObject(parent), m_options(std::move(options)) {
  // Restarting a running timer begins its delay anew. With 200 ms, events at 0, 50 and 120 ms lead
  // to one read at 320 ms.
  m_reloadTimer.setSingleShot(true);
  m_reloadTimer.setInterval(m_options.reloadDelay);
  connect(&m_reloadTimer, &QTimer::timeout, this, [this] { loadKnownDevices(); });
  connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] { m_reloadTimer.start(); });
  connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, [this] { m_reloadTimer.start(); });
}

DeviceIdentity::~DeviceIdentity() = default;

QCoro::Task<SecurityContextResult> DeviceIdentity::loadOwnIdentity() {
  // Copies by name: GCC 12 moves from a member named in co_return.
  if (m_own) {
    SecurityContextResult own = *m_own;
    co_return own;
  }
  // Tested after the wait, because the members below are gone if the object was destroyed
  // meanwhile.
  QPointer<DeviceIdentity> self(this);
  // Named, not made inside the co_await: see runOffLoop.
  QFuture<LoadedKey> loading = runOffLoop([folder = m_options.configDir] { return loadOrMakeKey(folder); });
  const LoadedKey loaded = co_await loading;
  if (!self)
    throw std::runtime_error("the device identity is gone");
  if (!loaded.info.isEmpty())
    logger.info(loaded.info);
  if (!loaded.warning.isEmpty())
    logger.warning(loaded.warning);
  // Two loads at once: the first to finish is the device's key.
  if (!m_own) {
    m_own = loaded.identity;
    // Set together with m_own, so the fingerprint belongs to the pair that callers receive.
    m_ownFingerprint = certificateFingerprint(m_own->certificatePem);
  }
  SecurityContextResult own = *m_own;
  co_return own;
}

std::optional<AddressProof> DeviceIdentity::proof(const QString &token) const {
  const auto found = m_proofs.constFind(token);
  if (found == m_proofs.constEnd())
    return std::nullopt;
  return *found;
}

// The address is replaced in any case, the certificate only by a non-empty one. newCertificate is
// returned when both the old and the new are present and differ; a first certificate for a token
// proven without one counts as same.
DeviceIdentity::ProofChange DeviceIdentity::prove(const QString &token, const QString &address,
                                                  const QByteArray &certificate) {
  const auto known = m_proofs.find(token);
  if (known == m_proofs.end()) {
    m_proofs.insert(token, AddressProof{address, certificate});
    return ProofChange::added;
  }
  ProofChange change = ProofChange::same;
  if (!certificate.isEmpty() && !known->certificate.isEmpty() && known->certificate != certificate)
    change = ProofChange::newCertificate;
  known->address = address;
  if (!certificate.isEmpty())
    known->certificate = certificate;
  return change;
}

void DeviceIdentity::dropProof(const QString &token) { m_proofs.remove(token); }

void DeviceIdentity::keepProofs(const std::function<bool(const QString &token)> &keep) {
  m_proofs.removeIf([&keep](QHash<QString, AddressProof>::iterator it) { return !keep(it.key()); });
}

// An unknown token and one proven without a certificate both give an empty result.
QByteArray DeviceIdentity::pinFor(const QString &token) const { return m_proofs.value(token).certificate; }

std::optional<KnownDevice> DeviceIdentity::knownDevice(const QString &token) const {
  for (const KnownDevice &device : m_known) {
    if (device.token == token)
      return device;
  }
  return std::nullopt;
}

// Empty without a config folder; callers take that as the sign to work in memory.
QString DeviceIdentity::knownDevicesPath() const {
  if (m_options.configDir.isEmpty())
    return {};
  return m_options.configDir + QLatin1Char('/') + QLatin1String(kKnownDevicesFileName);
}

void DeviceIdentity::watchKnownDevices() {
  // The folder, not only the file: a rewrite renames a new file over it.
  if (m_options.configDir.isEmpty() || !m_watcher.directories().isEmpty())
    return;
  // A folder has to exist before it can be watched. If watching fails, the list of watched folders
  // stays empty and the next load tries again.
  QDir().mkpath(m_options.configDir);
  if (!m_watcher.addPath(m_options.configDir))
    logger.warning(
        QStringLiteral("Known devices: cannot watch %1 for changes by other processes").arg(m_options.configDir));
}

// The comparison matters because the folder watch also fires for this process's own writes: the
// read that follows finds the same list, and no signal goes out.
void DeviceIdentity::setKnown(QList<KnownDevice> devices) {
  if (devices == m_known)
    return;
  m_known = std::move(devices);
  Q_EMIT knownDevicesChanged();
}

QCoro::Task<> DeviceIdentity::loadKnownDevices() {
  const QString path = knownDevicesPath();
  if (path.isEmpty())
    co_return;
  // Watching starts before the read, so a change made while reading still triggers another one.
  watchKnownDevices();
  // A change while a read runs is read again after it.
  if (m_reloading) {
    m_reloadTimer.start();
    co_return;
  }
  m_reloading = true;
  QPointer<DeviceIdentity> self(this);
  QFuture<ReadKnown> reading = runOffLoop([path] { return readKnown(path); });
  const ReadKnown read = co_await reading;
  if (!self)
    co_return;
  // Cleared before the result is used; left set, it would make each later load merely restart the
  // timer.
  m_reloading = false;
  if (!read.error.isEmpty()) {
    logger.warning(QStringLiteral("Known devices: %1 is unreadable, none are known: %2").arg(path, read.error));
  }
  setKnown(read.devices);
}

// With a folder, `change` is called outside the event loop, so it should work on its argument and
// its own captures, not on this object's members. Without one it is applied to the list in memory
// directly.
QCoro::Task<bool> DeviceIdentity::changeKnownDevices(KnownChange change) {
  const QString path = knownDevicesPath();
  if (path.isEmpty()) {
    setKnown(change(m_known));
    co_return true;
  }
  QPointer<DeviceIdentity> self(this);
  // Path and folder are captured by value, so the work can finish even if this object is
  // destroyed.
  QFuture<ReadKnown> changing =
      runOffLoop([folder = m_options.configDir, path, change] { return changeKnown(folder, path, change); });
  const ReadKnown changed = co_await changing;
  if (!self)
    co_return false;
  if (!changed.error.isEmpty())
    logger.warning(QStringLiteral("Known devices: ") + changed.error);
  setKnown(changed.devices);
  co_return true;
}

QCoro::Task<> DeviceIdentity::addKnownDevice(KnownDevice device) {
  // Replacing in place keeps the order: adding b to a, b, c leaves b second. An unknown token goes
  // to the end.
  const KnownChange change = [device](QList<KnownDevice> devices) {
    const auto same = std::find_if(devices.begin(), devices.end(),
                                   [&](const KnownDevice &known) { return known.token == device.token; });
    if (same != devices.end())
      *same = device;
    else
      devices.append(device);
    return devices;
  };
  if (co_await changeKnownDevices(change))
    logger.info(
        QStringLiteral("Known devices: added %1 (%2)").arg(device.name, fingerprintGroups(device.fingerprint, 4)));
}

QCoro::Task<bool> DeviceIdentity::forgetKnownDevice(QString token) {
  // Shared, because the closure is copied on its way to where it runs, and a plain captured flag
  // would change in the copy alone. Atomic, because it is set outside the event loop and read
  // here.
  auto removed = std::make_shared<std::atomic_bool>(false);
  const KnownChange change = [token, removed](QList<KnownDevice> devices) {
    if (devices.removeIf([&](const KnownDevice &known) { return known.token == token; }) > 0)
      removed->store(true);
    return devices;
  };
  if (co_await changeKnownDevices(change) && removed->load())
    logger.info(QStringLiteral("Known devices: forgot a device"));
  // Still true if this object went away after the entry was removed from the file.
  co_return removed->load();
}

// The strings and ports are taken by value since they must last across the waits; `client` is a
// reference and has to outlive the check.
QCoro::Task<ClaimCheck> DeviceIdentity::checkClaim(HttpClient &client, QString address, QString token, QList<int> ports,
                                                   QString ownToken) {
  QPointer<DeviceIdentity> self(this);
  ClaimCheck check;
  QElapsedTimer elapsed;
  elapsed.start();
  const qint64 limit = m_options.claimCheckLimit.count();
  for (const int port : std::as_const(ports)) {
    // What the earlier ports left of the total: with 5000 ms, a first port that took 3200 ms
    // leaves 1800 ms for the second.
    const qint64 left = limit - elapsed.elapsed();
    if (left <= 0)
      break;
    // A server that takes the connection and never answers must not hold
    // the receive queue: the whole check has a limit.
    auto cancel = std::make_shared<CancelToken>();
    // Made anew for each port and destroyed at the end of its round, so an old deadline cannot
    // cancel a later request.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, cancel.get(), &CancelToken::cancel);
    deadline.start(int(left));
    HttpRequestOptions options;
    options.cancelToken = cancel;
    const QString url = target(ApiRoute::info, address, port,
                               QList<QPair<QString, QString>>{{QStringLiteral("deviceToken"), ownToken}});
    ClientResponse response;
    try {
      response = co_await client.get(url, std::move(options));
    } catch (const ClientError &) {
      if (!self)
        co_return ClaimCheck{};
      // A failed request counts against this port alone; the next is tried while time remains.
      continue;
    }
    if (!self)
      co_return ClaimCheck{};
    if (response.status != 200 || !response.json || !response.json->is_object())
      continue;
    const auto answeredToken = response.json->find("token");
    // A server answering as another token does not end the check, as the claimed one may listen on
    // a later port.
    if (answeredToken == response.json->end() || !answeredToken->is_string() ||
        fromStd(answeredToken->get<std::string>()) != token)
      continue;
    check.answered = true;
    // Taken from the response's connection, not from what the peer says in its JSON.
    check.certificate = response.certificateSha256;
    check.port = port;
    if (const auto name = response.json->find("name"); name != response.json->end() && name->is_string())
      check.name = fromStd(name->get<std::string>()).left(kMaxNameLength);
    break;
  }
  // Looked up after the requests, so a device added or forgotten meanwhile is judged by the
  // current list. For a known token exactly one of the two flags is set: no answer, an empty
  // certificate or a different one all give the mismatch. For an unknown token both stay false.
  if (const std::optional<KnownDevice> known = knownDevice(token)) {
    check.known = check.answered && !check.certificate.isEmpty() && check.certificate == known->fingerprint;
    check.knownTokenMismatch = !check.known;
  }
  co_return check;
}
