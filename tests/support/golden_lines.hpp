// The files an independent golden script writes beside the tests that
// compare against them: read whole, or as "name value" lines, where a line
// starting with "#" is a comment.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace ekv::support {

// The bytes of `file`. An unreadable file fails the test here, so a missing
// golden file does not pass as an empty one.
inline std::string GoldenText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << file;
    return {};
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The values of `file` by name, a name being the line's first `name_words`
// words ("journal file" with two). An unreadable file or a line without a
// value fails the test here, where the cause shows, rather than as missing
// names.
inline std::map<std::string, std::string> GoldenLines(const std::filesystem::path& file,
                                                      int name_words = 1) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  if (!in) {
    ADD_FAILURE() << "cannot read " << file;
    return out;
  }
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.find(' ');
    for (int w = 1; w < name_words && space != std::string::npos; ++w) {
      space = line.find(' ', space + 1);
    }
    if (space == std::string::npos) {
      ADD_FAILURE() << file << ": no value in the line " << line;
      continue;
    }
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

}  // namespace ekv::support
