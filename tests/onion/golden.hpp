// Values computed by tests/onion/golden.py, which shares no code with the library.
#pragma once

#include <fstream>
#include <map>
#include <string>

namespace ekv::onion::testing {

// golden.txt holds "name value" pairs and "#" comment lines.
inline std::map<std::string, std::string> Golden() {
  std::ifstream in(std::string(EKV_SOURCE_DIR) + "/tests/onion/golden.txt");
  std::map<std::string, std::string> out;
  std::string k, v;
  while (in >> k) {
    if (k.starts_with("#")) {
      std::getline(in, v);
      continue;
    }
    in >> v;
    out[k] = v;
  }
  return out;
}

}  // namespace ekv::onion::testing
