#pragma once

#include "store/codec_registry.h"
#include "store/named_store.h"
#include "store/operation_queue.h"

#include <QCoroTask>
#include <QHash>
#include <QString>

#include <exception>
#include <memory>
#include <vector>

// The program's typed key-value stores, one data file per name in one
// folder (the documents folder). One per process.
class RecordStore final {
public:
  explicit RecordStore(QString folder);
  RecordStore(const RecordStore &) = delete;
  RecordStore &operator=(const RecordStore &) = delete;
  ~RecordStore();

  QString folder() const { return m_folder; }
  const CodecRegistry &codecs() const { return m_codecs; }

  // Throws std::invalid_argument for a number outside 0..223 or taken already.
  void registerCodec(int typeNumber, std::unique_ptr<TypeCodec> codec);
  // ReceiveRecordDto 1, ReceiveFileDto 2, InfoDto 3, FileType 6, FileStatus 5, DeviceType 4.
  void registerDefaultCodecs();

  // Opens the store `name` (case-insensitive). An open store is returned as it
  // is; an opening under way is waited for and its result shared; a store being
  // closed is reopened once its close is done. Throws StoreError.
  QCoro::Task<NamedStore *> open(QString name);
  // A read-only snapshot of the store `name` (case-insensitive) as its data
  // file is now, also while another instance holds it; the caller owns it and
  // it is not one of the open stores. Throws StoreError.
  std::unique_ptr<NamedStore> openReadOnly(const QString &name) const;
  // Resumes once every step started on an open store before it has finished.
  QCoro::Task<> settled();
  // The open store of that name, or nullptr.
  NamedStore *find(const QString &name) const;

private:
  struct PendingOpen {
    OperationQueue done; // held by the opener until it has a result
    NamedStore *result = nullptr;
    std::exception_ptr error;
  };

  QString m_folder;
  CodecRegistry m_codecs;
  // Closed stores stay here so pointers callers kept never dangle.
  std::vector<std::unique_ptr<NamedStore>> m_stores;
  QHash<QString, NamedStore *> m_open;
  QHash<QString, std::shared_ptr<PendingOpen>> m_opening;
};
