#pragma once

#include <stdexcept>

// A request body is larger than the route accepts; the server answers 413.
class PayloadTooLarge : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};
