#include "cli/cli_output.h"
#include "cli/commands.h"
#include "provider/app_context.h"
#include "store/record_store.h"
#include "store/store_error.h"
#include "utils/display_format.h"

#include <QDateTime>

#include <algorithm>

namespace {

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
  try {
    NamedStore *store = co_await context.recordStore().open(QString::fromLatin1(ReceiveFileNotifier::kStoreName));
    for (const StoreValue &value : store->values()) {
      if (value.is<ReceiveRecordDto>())
        records.append(value.as<ReceiveRecordDto>());
    }
  } catch (const StoreError &error) {
    if (error.kind() == StoreError::Kind::locked) {
      printError(error.message());
      co_return kExitFailure;
    }
    // As in the program: a store that cannot be read shows as an empty history.
    printError(QStringLiteral("the history could not be read: ") + error.message());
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
