#pragma once

#include <optional>
#include <utility>

// The explicit "none" of a copy-with: `d.copyWith({.realIp = kNone})` clears
// the field, while leaving `.realIp` out keeps it.
struct NoneTag {
  explicit constexpr NoneTag(int) {}
};
inline constexpr NoneTag kNone{0};

// A field of a copy-with: not given, an explicit none, or a value.
template <typename T> class Patch {
public:
  Patch() = default;
  Patch(NoneTag) : m_given(true) {}
  template <typename U>
    requires std::is_constructible_v<T, U &&>
  Patch(U &&value) : m_given(true), m_value(T(std::forward<U>(value))) {}
  Patch(std::optional<T> value) : m_given(true), m_value(std::move(value)) {}

  // The field's new value, or `current` when the patch leaves it alone.
  std::optional<T> apply(const std::optional<T> &current) const { return m_given ? m_value : current; }
  T apply(const T &current) const { return m_given && m_value ? *m_value : current; }

private:
  bool m_given = false;
  std::optional<T> m_value;
};
