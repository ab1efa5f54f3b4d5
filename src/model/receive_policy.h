#pragma once

#include <QString>

#include <optional>

// Who may send to this device. Every refusal answers the send request with
// the declined object, which every sender understands.
enum class ReceivePolicy {
  everyone, // every offer is accepted at once
  ask,      // known devices are accepted; anyone else is asked about
  known,    // known devices are accepted; anyone else is declined
  none,     // every offer is declined
};

inline constexpr ReceivePolicy kDefaultReceivePolicy = ReceivePolicy::everyone;

// "everyone", "ask", "known", "none": the stored and the command line's words.
QString receivePolicyName(ReceivePolicy policy);
// None for any other text.
std::optional<ReceivePolicy> receivePolicyFromName(const QString &name);
