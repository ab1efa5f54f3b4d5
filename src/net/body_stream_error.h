#pragma once

#include <stdexcept>

// The request body cannot be read any further: the connection closed or
// timed out, or the body's framing is broken.
class BodyStreamError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};
