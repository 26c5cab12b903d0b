// Values computed by tests/onion/golden.py, which shares no code with the library.
#pragma once

#include <map>
#include <string>

#include "support/golden_lines.hpp"

namespace ekv::onion::testing {

inline std::map<std::string, std::string> Golden() {
  return support::GoldenLines(EKV_SOURCE_DIR "/tests/onion/golden.txt");
}

}  // namespace ekv::onion::testing
