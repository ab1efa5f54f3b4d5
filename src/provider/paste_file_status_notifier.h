#pragma once

#include <QObject>

// Whether pasted items wait for the user to pick a device.
enum class PasteFileStatus { none, show };

// The paste status: `show` while the home screen asks which device gets
// the pasted items.
class PasteFileStatusNotifier final : public QObject {
  Q_OBJECT
public:
  using QObject::QObject;

  PasteFileStatus state() const { return m_status; }
  void set(PasteFileStatus status) {
    if (status == m_status)
      return;
    m_status = status;
    Q_EMIT changed(m_status);
  }

Q_SIGNALS:
  void changed(PasteFileStatus status);

private:
  PasteFileStatus m_status = PasteFileStatus::none;
};
