/*
 * Counts the members of the root's "files" object by listening to parser events instead of
 * building a tree. The key event marks that "files" comes next, and the event of its value uses up
 * that mark; if an object opens, its keys are counted until it closes.
 */
#include "model/offered_file_count.h"

#include "model/json_read.h"

#include <string>

namespace {

// Follows only the depth; counts the keys one level inside the root's "files".
class FileCounter final {
public:
  using Json = ordered_json;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit FileCounter(qsizetype limit) : m_limit(limit) {}

  OfferedFileCount result;

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const string_t &) { return value(); }
  bool string(string_t &) { return value(); }
  bool binary(binary_t &) { return value(); }

  bool start_object(std::size_t) {
    ++m_depth;
    // The root object is depth 1, "files" depth 2 and an item's own object depth 3:
    // {"files":{"a":{"id":"x"}}} counts "a" but not "id".
    if (m_depth == 2 && m_filesNext) {
      // A repeated "files" replaces the earlier one.
      m_inFiles = true;
      result.count = 0;
    }
    m_filesNext = false;
    return true;
  }
  bool key(string_t &name) {
    if (m_depth == 1) {
      m_filesNext = name == "files";
      return true;
    }
    // With a limit of 2 the third key sets the count to 3 and stops the parser. A repeated key
    // counts each time it appears.
    if (m_inFiles && m_depth == 2 && ++result.count > m_limit) {
      result.overLimit = true;
      return false;
    }
    return true;
  }
  bool end_object() {
    if (m_depth == 2)
      m_inFiles = false;
    --m_depth;
    return true;
  }
  bool start_array(std::size_t) {
    ++m_depth;
    m_filesNext = false;
    return true;
  }
  bool end_array() {
    --m_depth;
    return true;
  }
  // Called for syntax errors only; a stop by key() does not come here, which keeps overLimit and
  // unreadable apart.
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) {
    result.unreadable = true;
    return false;
  }

private:
  bool value() {
    m_filesNext = false;
    return true;
  }

  qsizetype m_limit;
  int m_depth = 0;
  bool m_filesNext = false;
  bool m_inFiles = false;
};

} // namespace

OfferedFileCount countOfferedFiles(const QByteArray &json, qsizetype limit) {
  FileCounter counter(limit);
  try {
    // The SAX parser keeps its own stack: deep nesting costs no recursion.
    ordered_json::sax_parse(json.cbegin(), json.cend(), &counter);
  } catch (const nlohmann::json::exception &) {
    counter.result.unreadable = true;
  }
  // Without a "files" object the count is 0 and neither flag is set.
  return counter.result;
}
