/*
 * Loads a front-end folder into an in-memory map and answers lookups from that map alone.
 * FromDirectory walks the tree and passes each regular file to Add, which derives the content type
 * from the path. Find reduces a request path to a map key and compares it as plain text, case
 * included.
 */
#include "platform/webview/assets.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace ekv::webview {

namespace fs = std::filesystem;

std::string ContentType(std::string_view path) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const Entry& e : kTypes) {
    // The size test comes first because the subtraction would wrap around for a path shorter than
    // the extension.
    if (path.size() >= e.ext.size() && path.substr(path.size() - e.ext.size()) == e.ext) {
      return std::string(e.type);
    }
  }
  return "application/octet-stream";
}

base::Result<Assets> Assets::FromDirectory(const fs::path& dir) {
  constexpr uintmax_t kMaxTotal = 64u << 20;
  Assets out;
  uintmax_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return base::Fail(base::Error::FromCode(ec, "open " + dir.string()));
  for (; it != end; it.increment(ec)) {
    if (ec) return base::Fail(base::Error::FromCode(ec, "list " + dir.string()));
    const fs::directory_entry& entry = *it;
    // Tested before the two checks below, which follow links and would describe the target
    // instead.
    if (entry.is_symlink())
      return base::Fail("front-end files must not be links: " + entry.path().string());
    if (entry.is_directory()) continue;
    if (!entry.is_regular_file()) continue;
    // Added before the read, so a file that takes the sum past 64 MiB is refused without being
    // loaded.
    total += entry.file_size();
    if (total > kMaxTotal) return base::Fail("front-end folder is too large: " + dir.string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return base::Fail("cannot read " + entry.path().string());
    out.Add(fs::relative(entry.path(), dir).generic_string(), std::move(body));
  }
  return out;
}

void Assets::Add(std::string path, std::string body) {
  std::string type = ContentType(path);
  // The type is worked out before path is moved away; adding a path again replaces its earlier
  // entry.
  files_.insert_or_assign(std::move(path), Asset{std::move(type), std::move(body)});
}

const Asset* Assets::Find(std::string_view request_path) const {
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  while (!request_path.empty() && request_path.front() == '/') request_path.remove_prefix(1);
  if (request_path.empty()) request_path = "index.html";
  auto it = files_.find(request_path);
  return it == files_.end() ? nullptr : &it->second;
}

}  // namespace ekv::webview
