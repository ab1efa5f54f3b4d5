#include "cli/cli_output.h"
#include "cli/commands.h"
#include "provider/app_context.h"
#include "store/record_store.h"
#include "store/store_error.h"
#include "utils/display_format.h"

#include <QCoroTimer>
#include <QDateTime>

#include <algorithm>
#include <chrono>
#include <memory>

namespace {

// Another running instance holds the store and may be rewriting it while it
// is read: a read that meets a frame half written is tried again once.
constexpr int kReadAttempts = 2;
constexpr std::chrono::milliseconds kRetryPause{200};

QString describeEntry(const ReceiveFileDto &file) {
  const QString where = isTextItem(file.fileType) && file.preview ? QStringLiteral("text: ") + *file.preview
                                                                  : file.path.value_or(QStringLiteral("-"));
  return QStringLiteral("  %1  [%2, %3]  %4  %5")
      .arg(file.fileName, fileTypeName(file.fileType), fileSize(file.size), where,
           QDateTime::fromMSecsSinceEpoch(file.time).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
}

} // namespace

QCoro::Task<int> runHistory(AppContext &context, HistoryOptions options) {
  QList<ReceiveRecordDto> records;
  // Read-only and without the lock, so that it works beside a running instance.
  const QString name = QString::fromLatin1(ReceiveFileNotifier::kStoreName);
  std::unique_ptr<NamedStore> store;
  for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
    try {
      store = context.recordStore().openReadOnly(name);
      if (store->damagedBytes() == 0)
        break;
      // On the last attempt the whole frames before the damage are the history,
      // as the writing instance itself would read them.
    } catch (const StoreError &error) {
      store.reset();
      if (attempt == kReadAttempts) {
        // As in the program: a store that cannot be read shows as an empty history.
        printError(QStringLiteral("the history could not be read: ") + error.message());
        break;
      }
    }
    if (attempt < kReadAttempts)
      co_await QCoro::sleepFor(kRetryPause);
  }
  if (store) {
    for (const StoreValue &value : store->values()) {
      if (value.is<ReceiveRecordDto>())
        records.append(value.as<ReceiveRecordDto>());
    }
  }

  std::stable_sort(records.begin(), records.end(),
                   [](const ReceiveRecordDto &a, const ReceiveRecordDto &b) { return a.endTime > b.endTime; });
  if (options.json) {
    ordered_json list = ordered_json::array();
    for (const ReceiveRecordDto &record : records)
      list.push_back(record.toJson());
    printJson(list);
    co_return kExitOk;
  }
  if (records.isEmpty())
    printLine(QStringLiteral("The history is empty."));
  for (const ReceiveRecordDto &record : records) {
    printLine(QStringLiteral("%1  from %2 (%3)")
                  .arg(QDateTime::fromMSecsSinceEpoch(record.endTime).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                       record.sender.name, deviceTypeName(record.sender.deviceType)));
    for (const auto &entry : record.files)
      printLine(describeEntry(entry.second));
  }
  co_return kExitOk;
}
