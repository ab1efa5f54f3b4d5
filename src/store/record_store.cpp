/*
 * Keeps one live NamedStore per lower-cased name and lets concurrent callers share a single
 * opening. open() first joins an opening listed in m_opening, then returns a usable store from
 * m_open, and otherwise makes a new one. m_stores owns what open() creates, while m_open only
 * points into it. Codecs are handed to each store by reference through m_codecs.
 */
#include "store/record_store.h"

#include "store/record_codecs.h"

namespace {
// Drops one trailing separator of either kind: "docs/" becomes "docs", while "docs//" becomes
// "docs/".
QString withoutTrailingSeparator(QString folder) {
  if (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QLatin1Char('\\')))
    folder.chop(1);
  return folder;
}
} // namespace

RecordStore::RecordStore(QString folder) : m_folder(withoutTrailingSeparator(std::move(folder))) {}

RecordStore::~RecordStore() = default;

void RecordStore::registerCodec(int typeNumber, std::unique_ptr<TypeCodec> codec) {
  m_codecs.add(typeNumber, std::move(codec));
}

void RecordStore::registerDefaultCodecs() {
  // This order decides which codec writes a value when two could.
  registerCodec(record_codecs::kReceiveRecordType, record_codecs::receiveRecord());
  registerCodec(record_codecs::kReceiveFileType, record_codecs::receiveFile());
  registerCodec(record_codecs::kInfoType, record_codecs::info());
  registerCodec(record_codecs::kFileTypeType, record_codecs::fileType());
  registerCodec(record_codecs::kFileStatusType, record_codecs::fileStatus());
  registerCodec(record_codecs::kDeviceTypeType, record_codecs::deviceType());
}

std::unique_ptr<NamedStore> RecordStore::openReadOnly(const QString &name) const {
  return std::make_unique<NamedStore>(m_folder, name.toLower(), m_codecs, NamedStore::Access::readOnly);
}

QCoro::Task<> RecordStore::settled() {
  // Stores stay in m_stores once made, so the pointers outlive the waits.
  const QList<NamedStore *> open = m_open.values();
  for (NamedStore *store : open)
    co_await store->settled();
}

NamedStore *RecordStore::find(const QString &name) const {
  // A name that was never opened gives a null pointer here. A store being closed can still be in
  // m_open until its callback runs, so it is filtered out.
  NamedStore *store = m_open.value(name.toLower());
  return store && !store->isClosing() ? store : nullptr;
}

QCoro::Task<NamedStore *> RecordStore::open(QString name) {
  const QString key = name.toLower();
  // Waiters queue behind the opener's turn, and the inner scope gives each turn back at once so
  // the next waiter can go on. The shared pointer keeps the result readable after the entry has
  // left m_opening.
  if (const std::shared_ptr<PendingOpen> pending = m_opening.value(key)) {
    { const OperationQueue::Turn turn = co_await pending->done.enter(); }
    if (pending->error)
      std::rethrow_exception(pending->error);
    co_return pending->result;
  }
  NamedStore *current = m_open.value(key);
  if (current && !current->isClosing())
    co_return current;

  const auto pending = std::make_shared<PendingOpen>();
  OperationQueue::Turn turn = co_await pending->done.enter(); // free: nobody waits yet
  m_opening.insert(key, pending);
  try {
    if (current)
      co_await current->settled(); // its close is queued before this
    auto store = std::make_unique<NamedStore>(m_folder, key, m_codecs);
    // The pointer comparison keeps a late callback of an older store from removing a newer one
    // registered under the same key.
    store->setOnClosed([this, key](NamedStore *closed) {
      if (m_open.value(key) == closed)
        m_open.remove(key);
    });
    pending->result = store.get();
    m_open.insert(key, store.get());
    m_stores.push_back(std::move(store));
  } catch (...) {
    pending->error = std::current_exception();
  }
  // The entry goes before the turn ends, so no later caller joins a finished opening. A failed one
  // is therefore not remembered, and the next open() tries again.
  m_opening.remove(key);
  turn.end();
  if (pending->error)
    std::rethrow_exception(pending->error);
  co_return pending->result;
}
