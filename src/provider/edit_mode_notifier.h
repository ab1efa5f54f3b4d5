/*
 * Holds a single flag for whether entries are being selected, and emits `changed` only when a call
 * to set really flips it.
 */
#pragma once

#include <QObject>

// Whether the history screen is selecting entries.
class EditModeNotifier final : public QObject {
  Q_OBJECT
public:
  using QObject::QObject;

  bool state() const { return m_editing; }
  void set(bool editing) {
    if (editing == m_editing)
      return;
    m_editing = editing;
    Q_EMIT changed(m_editing);
  }

Q_SIGNALS:
  void changed(bool editing);

private:
  bool m_editing = false;
};
