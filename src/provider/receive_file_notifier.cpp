/*
 * Keeps the receive history in memory and writes the whole list back to the store after a change.
 * The constructor starts _load; until it finishes, edits are applied to the visible list and also
 * queued, then replayed on the stored records. Finished sessions, played animations and removals
 * all go through change, which publishes the new list first and saves it second. A failed read or
 * write is logged and the list in memory stays in use.
 */
#include "provider/receive_file_notifier.h"

#include "provider/edit_mode_notifier.h"
#include "provider/history_prompts.h"
#include "store/record_store.h"
#include "utils/logger.h"

#include <QDateTime>
#include <QFile>
#include <QPointer>

#include <algorithm>

ReceiveFileDto receiveFileToDto(const ReceivingFile &file) {
  ReceiveFileDto dto;
  dto.id = file.file.id;
  dto.fileName = file.file.fileName;
  dto.path = file.path;
  dto.status = file.status;
  dto.size = file.file.size;
  dto.fileType = file.file.fileType;
  dto.preview = file.file.preview;
  dto.token = file.token;
  dto.time = file.time;
  dto.playAnim = true;
  return dto;
}

// Files that did not finish are left out, and a session without any finished file gives no record.
// A missing start or end time becomes nowMs; with both missing the record starts and ends at the
// same moment.
std::optional<ReceiveRecordDto> receiveStateToDto(const ReceiveState &state, qint64 nowMs) {
  ReceiveRecordDto record;
  for (const auto &[id, file] : state.files) {
    if (file.status == FileStatus::finished)
      record.files.append({id, receiveFileToDto(file)});
  }
  if (record.files.isEmpty())
    return std::nullopt;
  record.id = state.id;
  record.sender = InfoDto{state.sender.name, state.sender.token, state.sender.deviceType};
  record.startTime = state.startTime.value_or(nowMs);
  record.endTime = state.endTime.value_or(nowMs);
  return record;
}

ReceiveFileNotifier::ReceiveFileNotifier(RecordStore &store, EditModeNotifier &editMode, HistoryPrompts *prompts,
                                         QObject *parent)
    : QObject(parent), m_store(store), m_editMode(editMode), m_prompts(prompts) {
  // The task is not kept; loadedChanged and isLoaded tell when the load is over.
  _load();
}

QCoro::Task<> ReceiveFileNotifier::_load() {
  QPointer<ReceiveFileNotifier> self(this);
  QList<ReceiveRecordDto> records;
  try {
    NamedStore *store = co_await m_store.open(QString::fromLatin1(kStoreName));
    for (const StoreValue &value : store->values()) {
      if (value.is<ReceiveRecordDto>())
        records.append(value.as<ReceiveRecordDto>());
    }
  } catch (const std::exception &e) {
    // The history starts empty; every rewrite tries the store again.
    logger.error(QStringLiteral("receive history load error: ") + QString::fromLocal8Bit(e.what()));
  }
  if (!self)
    co_return;
  // Oldest first; records with the same start time keep their stored order.
  std::stable_sort(records.begin(), records.end(),
                   [](const ReceiveRecordDto &a, const ReceiveRecordDto &b) { return a.startTime < b.startTime; });
  // Noted before the queue is emptied below, as it decides whether the merged list has to be
  // written back.
  const bool changedMeanwhile = !m_pending.isEmpty();
  // Replayed in the order they were made. If the store holds A and B was added during the load,
  // the list showed B alone and now becomes A, B.
  for (const auto &edit : std::as_const(m_pending))
    records = edit(std::move(records));
  m_pending.clear();
  // Set before publishing, so a listener that makes a change in response has it saved instead of
  // queued after the queue was already replayed.
  m_loaded = true;
  publish(records);
  Q_EMIT loadedChanged();
  if (changedMeanwhile)
    _rewrite(m_state);
}

void ReceiveFileNotifier::publish(QList<ReceiveRecordDto> records) {
  m_state = std::move(records);
  Q_EMIT changed(m_state);
}

// An edit made before the load is done runs twice, now on the visible list and later on the stored
// one. It must therefore own what it captures and leave its captures intact for the second run.
void ReceiveFileNotifier::change(std::function<QList<ReceiveRecordDto>(QList<ReceiveRecordDto>)> edit) {
  if (!m_loaded)
    m_pending.append(edit);
  publish(edit(m_state));
  if (m_loaded)
    _rewrite(m_state);
}

// Takes the list by value, so the coroutine writes the state as it was at the call even if m_state
// changes during a wait. No member is used after the first wait, so it needs no self check.
QCoro::Task<> ReceiveFileNotifier::_rewrite(QList<ReceiveRecordDto> records) {
  try {
    NamedStore *store = co_await m_store.open(QString::fromLatin1(kStoreName));
    QList<StoreValue> values;
    values.reserve(records.size());
    for (const ReceiveRecordDto &record : records)
      values.append(StoreValue::of(record));
    co_await store->replace(std::move(values));
  } catch (const std::exception &e) {
    logger.error(QStringLiteral("receive history write error: ") + QString::fromLocal8Bit(e.what()));
  }
}

void ReceiveFileNotifier::addFilesState(const ReceiveState &state) {
  const std::optional<ReceiveRecordDto> record = receiveStateToDto(state, QDateTime::currentMSecsSinceEpoch());
  if (!record)
    return;
  change([record = *record](QList<ReceiveRecordDto> records) {
    // Adding a session with a known id replaces its old record and moves it to the end, so an id
    // is not listed twice.
    records.removeIf([&](const ReceiveRecordDto &old) { return old.id == record.id; });
    records.append(record);
    return records;
  });
}

void ReceiveFileNotifier::animationComplete(const ReceiveFileDto &file) {
  change([file](QList<ReceiveRecordDto> records) {
    for (ReceiveRecordDto &record : records) {
      for (auto &entry : record.files) {
        // The whole entry is replaced by the caller's copy, not just its flag, and the search goes
        // on through all records.
        if (entry.first == file.id) {
          entry.second = file;
          entry.second.playAnim.reset();
        }
      }
    }
    return records;
  });
}

QCoro::Task<> ReceiveFileNotifier::removeFiles(QList<ReceiveFileDto> files) {
  const bool anyRealFile =
      std::any_of(files.begin(), files.end(), [](const ReceiveFileDto &file) { return !isTextItem(file.fileType); });
  QPointer<ReceiveFileNotifier> self(this);
  std::optional<bool> deleteFiles;
  // Without prompts the answer stays empty, which counts as cancelled. An answer of false still
  // removes the entries but leaves the files on disk.
  if (m_prompts)
    deleteFiles = co_await m_prompts->confirmRemoval(anyRealFile);
  if (!self || !deleteFiles)
    co_return;

  QSet<QString> ids;
  for (const ReceiveFileDto &file : files)
    ids.insert(file.id);
  const bool removeFromDisk = *deleteFiles;
  change([ids, removeFromDisk](QList<ReceiveRecordDto> records) {
    QList<ReceiveRecordDto> kept;
    for (ReceiveRecordDto record : records) {
      // The test also does the deleting: a file is removed from disk as its entry is dropped. It
      // uses the path in the history entry, not the one in the caller's copy.
      record.files.removeIf([&](const QPair<QString, ReceiveFileDto> &entry) {
        if (!ids.contains(entry.first))
          return false;
        const ReceiveFileDto &file = entry.second;
        // Exactly the stored path, and only for real files.
        if (removeFromDisk && !isTextItem(file.fileType) && file.path && !file.path->isEmpty())
          QFile::remove(*file.path);
        return true;
      });
      // A record whose last file was taken out goes as a whole.
      if (!record.files.isEmpty())
        kept.append(record);
    }
    return kept;
  });
  // Comes after `changed`, so listeners already see the shortened list. It carries the ids that
  // were asked for.
  Q_EMIT removed(ids);
  // With no entries left there is nothing to select.
  if (m_state.isEmpty())
    m_editMode.set(false);
}

QList<ReceiveFileDto> ReceiveFileNotifier::allFiles() const {
  QList<ReceiveFileDto> files;
  for (const ReceiveRecordDto &record : m_state) {
    for (const auto &entry : record.files)
      files.append(entry.second);
  }
  return files;
}
