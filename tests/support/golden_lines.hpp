// The "name value" lines an independent golden script writes beside the
// tests that compare against it; a line starting with "#" is a comment.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace ekv::support {

// The values of `file` by name. An unreadable file or a line without a value
// fails the test here, where the cause shows, rather than as missing names.
inline std::map<std::string, std::string> GoldenLines(const std::filesystem::path& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  if (!in) {
    ADD_FAILURE() << "cannot read " << file;
    return out;
  }
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.find(' ');
    if (space == std::string::npos) {
      ADD_FAILURE() << file << ": no value in the line " << line;
      continue;
    }
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

}  // namespace ekv::support
