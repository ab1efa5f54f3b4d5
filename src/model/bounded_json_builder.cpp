/*
 * Builds a JSON tree from parser events while holding it to limits on depth, values, members and
 * string size. Each value goes through place, which puts it in the innermost open container or
 * makes it the root. The start events push a container on m_open and the end events pop it; key
 * leaves its text there for the value that follows. Failures leave as JsonFormatError, never as a
 * false return, and after one the tree is only partly built.
 */
#include "model/bounded_json_builder.h"

#include "model/json_read.h"

#include <cmath>
#include <utility>

BoundedJsonBuilder::BoundedJsonBuilder(const JsonLimits &limits) : m_limits(limits) {
  m_open.reserve(std::size_t(qMax(0, limits.maxDepth)));
}

BoundedJsonBuilder::Json BoundedJsonBuilder::take() { return std::move(m_root); }

void BoundedJsonBuilder::refuse(const std::string &why) { throw JsonFormatError("JSON refused: " + why); }

void BoundedJsonBuilder::count() {
  // Containers count as values, and so does a value that later replaces a duplicate. With a limit
  // of 3, "[1,2]" just fits.
  if (++m_values > std::size_t(m_limits.maxValues))
    refuse("more than " + std::to_string(m_limits.maxValues) + " values");
}

void BoundedJsonBuilder::checkString(const string_t &value) const {
  if (value.size() > std::size_t(m_limits.maxStringBytes))
    refuse("a string of more than " + std::to_string(m_limits.maxStringBytes) + " bytes");
}

BoundedJsonBuilder::Json *BoundedJsonBuilder::place(Json &&value) {
  count();
  // Nothing is open only for the outermost value.
  if (m_open.empty()) {
    m_root = std::move(value);
    return &m_root;
  }
  Open &parent = m_open.back();
  if (parent.value->is_array()) {
    auto &elements = *parent.value->get_ptr<Json::array_t *>();
    if (elements.size() >= std::size_t(m_limits.maxMembers))
      refuse("an array of more than " + std::to_string(m_limits.maxMembers) + " elements");
    elements.push_back(std::move(value));
    // This pointer stays good while the new container is open: the parent's vector could move its
    // elements only by growing, and nothing is added to the parent until the child closes.
    return &elements.back();
  }
  // ordered_map is a vector of pairs; going to it directly skips the linear
  // search its own insert does for every key.
  auto &members = static_cast<Json::object_t::Container &>(*parent.value->get_ptr<Json::object_t *>());
  const auto known = parent.keys.find(parent.pendingKey);
  if (known != parent.keys.end()) {
    // For {"a":1,"b":2,"a":3} the second "a" finds index 0 and overwrites it, giving a=3, b=2. The
    // member limit is not checked, as the object does not grow.
    Json &slot = members[known->second].second;
    slot = std::move(value);
    return &slot;
  }
  if (members.size() >= std::size_t(m_limits.maxMembers))
    refuse("an object of more than " + std::to_string(m_limits.maxMembers) + " members");
  // The index must be taken before the append, and the key copied into the map before the next
  // line moves it away.
  parent.keys.emplace(parent.pendingKey, members.size());
  members.emplace_back(std::move(parent.pendingKey), std::move(value));
  return &members.back().second;
}

bool BoundedJsonBuilder::null() {
  place(Json(nullptr));
  return true;
}

bool BoundedJsonBuilder::boolean(bool value) {
  place(Json(value));
  return true;
}

bool BoundedJsonBuilder::number_integer(number_integer_t value) {
  place(Json(value));
  return true;
}

bool BoundedJsonBuilder::number_unsigned(number_unsigned_t value) {
  place(Json(value));
  return true;
}

bool BoundedJsonBuilder::number_float(number_float_t value, const string_t &) {
  // The lexer reports overflow itself; this keeps the promise if it ever does not.
  if (!std::isfinite(value))
    refuse("a number beyond a double");
  place(Json(value));
  return true;
}

bool BoundedJsonBuilder::string(string_t &value) {
  checkString(value);
  place(Json(std::move(value)));
  return true;
}

bool BoundedJsonBuilder::binary(binary_t &) {
  refuse("binary values"); // JSON text has none
}

bool BoundedJsonBuilder::start_object(std::size_t) {
  // Checked before placing, so the container that would go too deep is never added. With a limit
  // of 2, "[[1]]" passes and "[[[1]]]" is refused at the third bracket.
  if (m_open.size() >= std::size_t(m_limits.maxDepth))
    refuse("nested deeper than " + std::to_string(m_limits.maxDepth));
  Json *opened = place(Json(Json::value_t::object));
  m_open.push_back(Open{opened, {}, {}});
  return true;
}

bool BoundedJsonBuilder::key(string_t &value) {
  checkString(value);
  // Held until the value arrives, since place needs both to append a member.
  m_open.back().pendingKey = std::move(value);
  return true;
}

bool BoundedJsonBuilder::end_object() {
  m_open.pop_back();
  return true;
}

bool BoundedJsonBuilder::start_array(std::size_t) {
  if (m_open.size() >= std::size_t(m_limits.maxDepth))
    refuse("nested deeper than " + std::to_string(m_limits.maxDepth));
  Json *opened = place(Json(Json::value_t::array));
  m_open.push_back(Open{opened, {}, {}});
  return true;
}

bool BoundedJsonBuilder::end_array() {
  m_open.pop_back();
  return true;
}

bool BoundedJsonBuilder::parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &error) {
  throw JsonFormatError(std::string("not JSON: ") + error.what());
}
