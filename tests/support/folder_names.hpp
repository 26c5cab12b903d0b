// What a writer left in a folder, for tests that check no stray or partial
// file stays behind.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace ekv::support {

// The entries of `dir`, sorted; none when the folder is not there, as a
// writer that failed before making it leaves nothing either.
inline std::vector<std::string> FolderNames(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace ekv::support
