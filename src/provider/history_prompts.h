#pragma once

#include <QCoroTask>

#include <optional>

// What the history asks of the user; the screens answer it, tests fake it.
class HistoryPrompts {
public:
  virtual ~HistoryPrompts() = default;
  // Asks to confirm "Delete record", with the ticked checkbox "Delete record
  // and file" when `offerFileDeletion`. None when cancelled; otherwise
  // whether the checkbox was ticked.
  virtual QCoro::Task<std::optional<bool>> confirmRemoval(bool offerFileDeletion) = 0;
};
