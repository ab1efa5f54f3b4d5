// Checks the bounded JSON reader against nlohmann's own on the fuzzer's
// bytes: within the limits both read the same value (member order, the last
// of duplicate keys winning in the first one's place) or both refuse the
// text; past a limit only the bounded reader refuses. Any other exception
// from the bounded reader, a difference, a crash or a sanitizer report is a
// finding. Small limits let short inputs reach every one of them.

#include "model/json_read.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

namespace {

JsonLimits smallLimits() {
  JsonLimits limits;
  limits.maxDepth = 8;
  limits.maxValues = 200;
  limits.maxMembers = 20;
  limits.maxStringBytes = 64;
  return limits;
}

// Whether nlohmann reads the text; its value in `value`.
bool referenceRead(const QByteArray &text, ordered_json &value) {
  try {
    value = ordered_json::parse(text.constBegin(), text.constEnd());
    return true;
  } catch (const nlohmann::json::exception &) {
    return false;
  }
}

void compare(const QByteArray &text, const JsonLimits &limits, bool withinLimitsExpected) {
  ordered_json expected;
  const bool referenceReads = referenceRead(text, expected);
  bool reads = false;
  ordered_json value;
  try {
    value = json_read::parse(text, limits);
    reads = true;
  } catch (const JsonFormatError &) {
  }
  if (reads && (!referenceReads || value != expected || value.dump() != expected.dump()))
    std::abort();
  // With the default limits, a short input never reaches one.
  if (withinLimitsExpected && referenceReads && !reads)
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QByteArray text = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
  constexpr std::size_t kShortEnough = 64; // under the default depth: no default limit can be reached
  compare(text, JsonLimits{}, size < kShortEnough);
  compare(text, smallLimits(), false);
  return 0;
}
