// Messages a client can provoke at will (connect and leave, call and call): told at most once
// a second of the kernel's clock, with the count of those left out since the last one told.
// Internal to the node server.
#pragma once

#include <cstdint>
#include <string>

#include "ksys/time.h"

namespace qdhost {

class RateLimitedLog {
public:
  // The line to log now, the count of those left out added; empty when this one is left out.
  std::string pass(clock_t now, std::string line) {
    if (told_any_ && now - told_at_ < hz) {
      ++left_out_;
      return {};
    }
    if (left_out_ > 0) {
      line += " (" + std::to_string(left_out_) + " more such messages left out)";
    }
    told_any_ = true;
    told_at_ = now;
    left_out_ = 0;
    return line;
  }

private:
  bool told_any_ = false;
  clock_t told_at_ = 0;
  std::uint64_t left_out_ = 0;
};

} // namespace qdhost
