/*
 * Asks whether to remove history through an alert and reduces the answer to one optional flag.
 */
#include "view/dialog/dialog_history_prompts.h"

#include "view/dialog/dialog_requests.h"

DialogHistoryPrompts::DialogHistoryPrompts(DialogRequests &dialogs) : m_dialogs(&dialogs) {}

QCoro::Task<std::optional<bool>> DialogHistoryPrompts::confirmRemoval(bool offerFileDeletion) {
  // The dialogs object may already be destroyed; that counts as a refusal.
  if (!m_dialogs)
    co_return std::nullopt;
  AlertOptions options;
  options.title = qtTrId("delete_record");
  options.confirmIsDanger = true;
  if (offerFileDeletion)
    options.checkboxContent = qtTrId("delete_record_and_file");
  const AlertAnswer answer = co_await m_dialogs->showAlertDialog(options);
  // Cancel and a click outside both end here, so nothing is removed.
  if (answer.confirmed != true)
    co_return std::nullopt;
  // Texts have no file to delete: without the checkbox only records go.
  co_return offerFileDeletion &&answer.checked;
}
