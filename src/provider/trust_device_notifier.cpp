/*
 * Keeps the trusted tokens in memory as a duplicate-free list and writes the whole list to the
 * store after each add. Listeners hear of the new list before the write starts, and a failed write
 * ends in the log, not at the caller.
 */
#include "provider/trust_device_notifier.h"

#include "store/record_store.h"
#include "utils/logger.h"

#include <QPointer>

#include <stdexcept>

namespace {

QString setText(const QStringList &tokens) {
  return QLatin1Char('{') + tokens.join(QStringLiteral(", ")) + QLatin1Char('}');
}

} // namespace

TrustDeviceNotifier::TrustDeviceNotifier(std::function<RecordStore *()> store, QObject *parent)
    : QObject(parent), m_store(std::move(store)) {}

TrustDeviceNotifier::TrustDeviceNotifier(RecordStore &store, QObject *parent)
    : TrustDeviceNotifier([&store] { return &store; }, parent) {}

void TrustDeviceNotifier::add(const QString &token) {
  QStringList next = m_state;
  if (!next.contains(token))
    next.append(token);
  m_state = next;
  Q_EMIT changed(m_state);
  logger.info(QStringLiteral("trust device: ") + setText(m_state));
  _write();
}

QCoro::Task<> TrustDeviceNotifier::_write() {
  // One rewrite at a time, the last one with the newest set: two rewrites
  // interleaving could leave an older set in the store.
  if (m_writing) {
    // The running loop reads this after its pass: if B and C are added while A is being written,
    // one more pass stores all three.
    m_dirty = true;
    co_return;
  }
  // The notifier can be destroyed during an await, so each resume checks this before touching a
  // member.
  QPointer<TrustDeviceNotifier> self(this);
  m_writing = true;
  do {
    m_dirty = false;
    const QStringList tokens = m_state;
    try {
      RecordStore *store = m_store ? m_store() : nullptr;
      if (!store)
        throw std::runtime_error("the record store is not open");
      const QString name = QString::fromLatin1(kStoreName);
      NamedStore *named = co_await store->open(name);
      if (!self)
        co_return;
      QList<StoreValue> values;
      for (const QString &token : tokens)
        values.append(StoreValue::of(token));
      co_await named->replace(std::move(values));
      if (!self)
        co_return;
    } catch (const std::exception &error) {
      if (!self)
        co_return;
      logger.error(QStringLiteral("trust device write error: ") + QString::fromLocal8Bit(error.what()));
    }
  } while (m_dirty);
  // A failed pass is not repeated unless an add came meanwhile; a later add writes the full list.
  m_writing = false;
}
