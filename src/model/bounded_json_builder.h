#pragma once

#include "model/json_limits.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

// Builds an ordered_json value from nlohmann's SAX events, refusing (with
// JsonFormatError) as soon as a limit is passed, so a hostile text never
// becomes a deep or huge tree. Members are appended without ordered_map's
// linear key search; a hash per open object finds duplicate keys, and the
// last duplicate wins in the place of the first, as ordered_json's own
// reader does.
class BoundedJsonBuilder final {
public:
  using Json = nlohmann::ordered_json;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit BoundedJsonBuilder(const JsonLimits &limits);

  // The value once sax_parse has returned true.
  Json take();

  bool null();
  bool boolean(bool value);
  bool number_integer(number_integer_t value);
  bool number_unsigned(number_unsigned_t value);
  bool number_float(number_float_t value, const string_t &text);
  bool string(string_t &value);
  bool binary(binary_t &value);
  bool start_object(std::size_t elements);
  bool key(string_t &value);
  bool end_object();
  bool start_array(std::size_t elements);
  bool end_array();
  [[noreturn]] bool parse_error(std::size_t position, const std::string &token,
                                const nlohmann::detail::exception &error);

private:
  struct Open {
    Json *value;
    // Objects only: key -> index among the members, and the key just read.
    std::unordered_map<std::string, std::size_t> keys;
    std::string pendingKey;
  };

  // Places a finished or freshly opened value; returns where it lives now.
  Json *place(Json &&value);
  void count();
  void checkString(const string_t &value) const;
  [[noreturn]] static void refuse(const std::string &why);

  JsonLimits m_limits;
  Json m_root;
  std::vector<Open> m_open;
  std::size_t m_values = 0;
};
