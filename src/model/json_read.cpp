#include "model/json_read.h"

#include <QByteArray>

namespace json_read {

namespace {
[[noreturn]] void fail(const char *record, const char *key, const std::string &what) {
  throw JsonFormatError(std::string(record) + ": \"" + key + "\" " + what);
}
} // namespace

void requireObject(const ordered_json &value, const char *record) {
  if (!value.is_object())
    throw JsonFormatError(std::string(record) + ": expected a JSON object");
}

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
  if (!value.is_number_integer())
    fail(record, key, "must be an integer");
  return value.get<qint64>();
}

QStringList stringList(const ordered_json &object, const char *record, const char *key) {
  const ordered_json &value = field(object, record, key);
  if (!value.is_array())
    fail(record, key, "must be an array of strings");
  QStringList list;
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
  if (it == object.end() || it->is_null())
    return std::nullopt;
  if (!it->is_number_integer())
    fail(record, key, "must be an integer or null");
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

ordered_json parse(const QByteArray &text) {
  try {
    return ordered_json::parse(text.constBegin(), text.constEnd());
  } catch (const nlohmann::json::parse_error &e) {
    throw JsonFormatError(std::string("not JSON: ") + e.what());
  }
}

} // namespace json_read
