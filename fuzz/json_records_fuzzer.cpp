// Reads the fuzzer's bytes as every JSON a peer sends us: a device post or
// the device route's answer (Device), the info answer (InfoDto), a send
// request (SendRequestDto, FileDto) and the send request's answer (upload
// tokens by item id), through the same reader the program uses. A
// JsonFormatError is a fine answer; any other exception, a crash, a
// sanitizer report or a record that does not read back from its own JSON is
// a finding.

#include "model/device.h"
#include "model/file_dto.h"
#include "model/info_dto.h"
#include "model/json_read.h"
#include "model/send_request_dto.h"
#include "net/http_client_log.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

namespace {

// What was read must write and read back to the same record.
template <typename Record> void readRecord(const ordered_json &value) {
  Record record;
  try {
    record = Record::fromJson(value);
  } catch (const JsonFormatError &) {
    return;
  }
  if (!(Record::fromJson(record.toJson()) == record))
    std::abort();
}

// The send request's answer, as the send session reads it: an object whose
// members are upload tokens, or {"status":"declined"}.
void readTokens(const ordered_json &value) {
  if (!value.is_object())
    return;
  for (const auto &[id, token] : value.items()) {
    if (token.is_string())
      (void)fromStd(id).size();
  }
}

// What the client's log does with an answer.
void logAnswer(const ordered_json &value) {
  const ordered_json shown = http_client_log::redactStrings(value);
  const QString text = fromStd(shown.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  (void)http_client_log::wrap(text);
}

void readEverything(const ordered_json &value) {
  readRecord<Device>(value);
  readRecord<InfoDto>(value);
  readRecord<FileDto>(value);
  readRecord<SendRequestDto>(value);
  readTokens(value);
  logAnswer(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QByteArray text = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
  ordered_json value;
  try {
    value = json_read::parse(text);
  } catch (const JsonFormatError &) {
    return 0;
  }
  readEverything(value);
  // The records sit one level down in what peers send (a send request's
  // files), so each member is tried as well.
  if (value.is_object() || value.is_array()) {
    for (const ordered_json &member : value)
      readEverything(member);
  }
  return 0;
}
