/*
 * Holds the ids of the chosen received files as a set. Each change builds a new set and passes it
 * to publish, which stores it before emitting changed. The file entries are looked up in the
 * history when asked for, so only ids are kept here.
 */
#include "provider/receive_selects_notifier.h"

#include "provider/edit_mode_notifier.h"
#include "provider/receive_file_notifier.h"

ReceiveSelectsNotifier::ReceiveSelectsNotifier(ReceiveFileNotifier &history, EditModeNotifier &editMode,
                                               QObject *parent)
    : QObject(parent), m_history(history), m_editMode(editMode) {
  // Ids gone from the history leave the set too; changed is emitted even if none of them was
  // selected.
  connect(&m_history, &ReceiveFileNotifier::removed, this,
          [this](const QSet<QString> &ids) { publish(m_state - ids); });
}

void ReceiveSelectsNotifier::publish(QSet<QString> selection) {
  m_state = std::move(selection);
  Q_EMIT changed(m_state);
}

void ReceiveSelectsNotifier::selectFiles(const QList<ReceiveFileDto> &files) {
  QSet<QString> next = m_state;
  for (const ReceiveFileDto &file : files)
    next.insert(file.id);
  publish(std::move(next));
}

void ReceiveSelectsNotifier::unselectFile(const QList<ReceiveFileDto> &files) {
  QSet<QString> next = m_state;
  for (const ReceiveFileDto &file : files)
    next.remove(file.id);
  publish(std::move(next));
}

void ReceiveSelectsNotifier::selectOrUnSelect(const ReceiveFileDto &file) {
  QSet<QString> next = m_state;
  // remove returns false for an absent id, so {a} toggled with a gives {}, and with b gives {a,
  // b}.
  if (!next.remove(file.id))
    next.insert(file.id);
  publish(std::move(next));
}

void ReceiveSelectsNotifier::selectAll() { selectFiles(m_history.allFiles()); }

void ReceiveSelectsNotifier::clearSelect() { publish({}); }

void ReceiveSelectsNotifier::rest() {
  m_editMode.set(false);
  publish({});
}

QList<ReceiveFileDto> ReceiveSelectsNotifier::getSelectFiles() const {
  if (!m_editMode.state())
    return {};
  QList<ReceiveFileDto> selected;
  for (const ReceiveFileDto &file : m_history.allFiles()) {
    if (m_state.contains(file.id))
      selected.append(file);
  }
  return selected;
}

// With edit mode off the right side is 0, so this is true only for an empty history.
bool ReceiveSelectsNotifier::isSelectAll() const { return m_history.allFiles().size() == getSelectFiles().size(); }
