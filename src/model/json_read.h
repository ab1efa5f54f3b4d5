#pragma once

#include "model/json_limits.h"

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

using ordered_json = nlohmann::ordered_json;

// A record could not be read from JSON: a key is missing, has the wrong type
// or holds a value the record does not know.
class JsonFormatError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Small readers that name the record and the key in their error.
namespace json_read {

const ordered_json &field(const ordered_json &object, const char *record, const char *key);
void requireObject(const ordered_json &value, const char *record);
QString string(const ordered_json &object, const char *record, const char *key);
qint64 integer(const ordered_json &object, const char *record, const char *key);
QStringList stringList(const ordered_json &object, const char *record, const char *key);
// Absent and null both read as none.
std::optional<qint64> optionalInteger(const ordered_json &object, const char *record, const char *key);
std::optional<QString> optionalString(const ordered_json &object, const char *record, const char *key);

// Parses UTF-8 text as a JSON value; JsonFormatError when it is not JSON or
// passes a limit (checked while reading, before a deep or large tree exists).
// Every JSON from outside goes through here.
ordered_json parse(const QByteArray &text, const JsonLimits &limits = {});

} // namespace json_read

inline std::string toStd(const QString &text) { return text.toStdString(); }
inline QString fromStd(const std::string &text) { return QString::fromStdString(text); }

// An optional field as JSON: its value, or null when none.
template <typename T> ordered_json jsonOrNull(const std::optional<T> &value) {
  if (!value)
    return nullptr;
  if constexpr (std::is_same_v<T, QString>)
    return toStd(*value);
  else
    return *value;
}
