/*
 * Turns JSON values into Qt types, throwing JsonFormatError at the first thing that does not fit.
 * The required readers go through field, which checks for an object and then for the key; the
 * optional ones do their own look-up because an absent key is no error there. Text enters through
 * parse, which feeds a BoundedJsonBuilder and hands out its tree only after a complete, successful
 * read.
 */
#include "model/json_read.h"

#include "model/bounded_json_builder.h"

#include <QByteArray>

#include <limits>

namespace json_read {

namespace {
[[noreturn]] void fail(const char *record, const char *key, const std::string &what) {
  throw JsonFormatError(std::string(record) + ": \"" + key + "\" " + what);
}
// Unsigned values above qint64's range would wrap to negative ones.
bool fitsInteger(const ordered_json &value) {
  // Signed values always fit. Of the unsigned ones 9223372036854775807 passes and
  // 9223372036854775808 is refused.
  return !value.is_number_unsigned() || value.get<ordered_json::number_unsigned_t>() <=
                                            ordered_json::number_unsigned_t(std::numeric_limits<qint64>::max());
}
} // namespace

void requireObject(const ordered_json &value, const char *record) {
  if (!value.is_object())
    throw JsonFormatError(std::string(record) + ": expected a JSON object");
}

// The result refers into `object`, so it must not outlive it; do not pass a temporary and keep the
// reference.
const ordered_json &field(const ordered_json &object, const char *record, const char *key) {
  requireObject(object, record);
  const auto it = object.find(key);
  if (it == object.end())
    fail(record, key, "is missing");
  return *it;
}

QString string(const ordered_json &object, const char *record, const char *key) {
  const ordered_json &value = field(object, record, key);
  if (!value.is_string())
    fail(record, key, "must be a string");
  return fromStd(value.get<std::string>());
}

qint64 integer(const ordered_json &object, const char *record, const char *key) {
  const ordered_json &value = field(object, record, key);
  // True for signed and unsigned integers but not for floats: 5 passes, 5.0 is refused.
  if (!value.is_number_integer())
    fail(record, key, "must be an integer");
  if (!fitsInteger(value))
    fail(record, key, "is out of range");
  return value.get<qint64>();
}

QStringList stringList(const ordered_json &object, const char *record, const char *key) {
  const ordered_json &value = field(object, record, key);
  if (!value.is_array())
    fail(record, key, "must be an array of strings");
  QStringList list;
  // One element of another type fails the whole list; an empty array gives an empty list.
  for (const ordered_json &element : value) {
    if (!element.is_string())
      fail(record, key, "must be an array of strings");
    list.append(fromStd(element.get<std::string>()));
  }
  return list;
}

std::optional<qint64> optionalInteger(const ordered_json &object, const char *record, const char *key) {
  requireObject(object, record);
  const auto it = object.find(key);
  // Null has to be caught before the type check, which would otherwise reject it.
  if (it == object.end() || it->is_null())
    return std::nullopt;
  if (!it->is_number_integer())
    fail(record, key, "must be an integer or null");
  if (!fitsInteger(*it))
    fail(record, key, "is out of range");
  return it->get<qint64>();
}

std::optional<QString> optionalString(const ordered_json &object, const char *record, const char *key) {
  requireObject(object, record);
  const auto it = object.find(key);
  if (it == object.end() || it->is_null())
    return std::nullopt;
  if (!it->is_string())
    fail(record, key, "must be a string or null");
  return fromStd(it->get<std::string>());
}

ordered_json parse(const QByteArray &text, const JsonLimits &limits) {
  BoundedJsonBuilder builder(limits);
  try {
    // A false result means that the parse was stopped. The JsonFormatError thrown here is no
    // nlohmann exception, so the catch below does not wrap it a second time.
    if (!ordered_json::sax_parse(text.constBegin(), text.constEnd(), &builder))
      throw JsonFormatError("not JSON");
  } catch (const nlohmann::json::exception &e) {
    throw JsonFormatError(std::string("not JSON: ") + e.what());
  }
  return builder.take();
}

} // namespace json_read
