#pragma once

#include "model/receive_record_dto.h"

#include <QObject>
#include <QSet>

class EditModeNotifier;
class ReceiveFileNotifier;

// The history entries chosen in edit mode, by file id.
class ReceiveSelectsNotifier final : public QObject {
  Q_OBJECT
public:
  ReceiveSelectsNotifier(ReceiveFileNotifier &history, EditModeNotifier &editMode, QObject *parent = nullptr);

  const QSet<QString> &state() const { return m_state; }

  void selectFiles(const QList<ReceiveFileDto> &files);
  void unselectFile(const QList<ReceiveFileDto> &files);
  void selectOrUnSelect(const ReceiveFileDto &file);
  void selectAll();
  void clearSelect();
  // Leaves edit mode with nothing selected.
  void rest();

  // The selected entries in history order; empty while edit mode is off.
  QList<ReceiveFileDto> getSelectFiles() const;
  bool isSelectAll() const;

Q_SIGNALS:
  void changed(const QSet<QString> &selection);

private:
  void publish(QSet<QString> selection);

  ReceiveFileNotifier &m_history;
  EditModeNotifier &m_editMode;
  QSet<QString> m_state;
};
