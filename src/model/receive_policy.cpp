/*
 * Translates policies to words and back by scanning one shared table, so both directions agree; a
 * new policy needs a row there.
 */
#include "model/receive_policy.h"

#include <array>
#include <utility>

namespace {

constexpr std::array<std::pair<ReceivePolicy, const char *>, 4> kNames{{
    {ReceivePolicy::everyone, "everyone"},
    {ReceivePolicy::ask, "ask"},
    {ReceivePolicy::known, "known"},
    {ReceivePolicy::none, "none"},
}};

} // namespace

QString receivePolicyName(ReceivePolicy policy) {
  for (const auto &[value, name] : kNames) {
    if (value == policy)
      return QString::fromLatin1(name);
  }
  // Reached only by a value without a row; the result is a null string.
  return {};
}

std::optional<ReceivePolicy> receivePolicyFromName(const QString &name) {
  for (const auto &[value, known] : kNames) {
    if (name == QLatin1String(known))
      return value;
  }
  return std::nullopt;
}
