#pragma once

#include "model/receive_record_dto.h"
#include "model/receive_state.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QSet>

#include <functional>
#include <optional>

class EditModeNotifier;
class HistoryPrompts;
class NamedStore;
class RecordStore;

// A session as a history record: its finished files only; none when it has none.
std::optional<ReceiveRecordDto> receiveStateToDto(const ReceiveState &state, qint64 nowMs);
ReceiveFileDto receiveFileToDto(const ReceivingFile &file);

// The receive history: loads "receiveRecord" once, changes the list as
// sessions end and entries go, and rewrites the store after every change.
class ReceiveFileNotifier final : public QObject {
  Q_OBJECT
public:
  static constexpr auto kStoreName = "receiveRecord";

  ReceiveFileNotifier(RecordStore &store, EditModeNotifier &editMode, HistoryPrompts *prompts = nullptr,
                      QObject *parent = nullptr);

  const QList<ReceiveRecordDto> &state() const { return m_state; }
  bool isLoaded() const { return m_loaded; }

  void addFilesState(const ReceiveState &state);
  void animationComplete(const ReceiveFileDto &file);
  QCoro::Task<> removeFiles(QList<ReceiveFileDto> files);

  // Every file id of every record, in list order.
  QList<ReceiveFileDto> allFiles() const;

Q_SIGNALS:
  void changed(const QList<ReceiveRecordDto> &records);
  // The entries `removeFiles` took out, for the selection to drop them.
  void removed(const QSet<QString> &fileIds);
  void loadedChanged();

private:
  QCoro::Task<> _load();
  QCoro::Task<> _rewrite(QList<ReceiveRecordDto> records);
  // Changes made before the stored history was read wait for it, so they
  // neither get lost nor undo the load.
  void change(std::function<QList<ReceiveRecordDto>(QList<ReceiveRecordDto>)> edit);
  void publish(QList<ReceiveRecordDto> records);

  RecordStore &m_store;
  EditModeNotifier &m_editMode;
  HistoryPrompts *m_prompts;
  QList<ReceiveRecordDto> m_state;
  bool m_loaded = false;
  QList<std::function<QList<ReceiveRecordDto>(QList<ReceiveRecordDto>)>> m_pending;
};
