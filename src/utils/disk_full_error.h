#pragma once

#include <stdexcept>

// What the receiver tells a sender whose upload it could not save because its
// disk is full; the sender shows it as it is.
inline constexpr auto kNoSpaceLeftMessage = "no space left on the receiving device";

// Saving failed because the file system has no space left.
class DiskFullError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};
