#pragma once

#include <QCoroTask>
#include <QObject>
#include <QStringList>

#include <functional>

class RecordStore;

// The device tokens of senders whose requests were accepted, empty at every
// start. Each change rewrites the record store "trustDevice" (nothing reads it
// back).
class TrustDeviceNotifier final : public QObject {
  Q_OBJECT
public:
  static constexpr auto kStoreName = "trustDevice";

  // `store` gives the record store when a write starts; it may be null until
  // the store exists (the write is then skipped and logged).
  explicit TrustDeviceNotifier(std::function<RecordStore *()> store, QObject *parent = nullptr);
  explicit TrustDeviceNotifier(RecordStore &store, QObject *parent = nullptr);

  // A set in insertion order.
  const QStringList &state() const { return m_state; }
  void add(const QString &token);

Q_SIGNALS:
  void changed(const QStringList &tokens);

private:
  QCoro::Task<> _write();

  std::function<RecordStore *()> m_store;
  QStringList m_state;
  bool m_writing = false;
  bool m_dirty = false;
};
