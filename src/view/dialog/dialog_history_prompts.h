#pragma once

#include "provider/history_prompts.h"

#include <QPointer>

class DialogRequests;

// The history's questions asked through the window's confirmation dialog.
class DialogHistoryPrompts final : public HistoryPrompts {
public:
  explicit DialogHistoryPrompts(DialogRequests &dialogs);

  QCoro::Task<std::optional<bool>> confirmRemoval(bool offerFileDeletion) override;

private:
  QPointer<DialogRequests> m_dialogs;
};
