// The front-end files a window or the loopback host serves, held in memory so
// that a request can never reach the file system.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace ekv::webview {

struct Asset {
  std::string type;  // Content-Type, with a charset for text
  std::string body;
};

class Assets {
 public:
  // Every regular file under dir (links are refused), keyed by its path
  // relative to dir with '/' separators.
  static base::Result<Assets> FromDirectory(const std::filesystem::path& dir);

  void Add(std::string path, std::string body);
  // The file for a request path ("/" and "" mean "index.html"); the query
  // and fragment are ignored.
  const Asset* Find(std::string_view request_path) const;
  size_t size() const { return files_.size(); }

 private:
  std::map<std::string, Asset, std::less<>> files_;
};

std::string ContentType(std::string_view path);

}  // namespace ekv::webview
