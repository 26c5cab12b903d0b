/*
 * Builds a small folder on disk, loads it and checks lookups against a table of request paths,
 * then adds a symbolic link and expects the load to fail.
 */
#include "platform/webview/assets.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace ekv::webview {
namespace {

namespace fs = std::filesystem;

TEST(Assets, ServesTheFolderByRequestPathAndRefusesLinks) {
  // mkdtemp fills in the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/ekv-assets-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  fs::create_directories(dir / "img");
  std::ofstream(dir / "index.html") << "<!doctype html>";
  std::ofstream(dir / "app.js") << "'use strict';";
  std::ofstream(dir / "img" / "logo.svg") << "<svg/>";
  // Without an extension the type falls back to application/octet-stream.
  std::ofstream(dir / "notes") << "x";

  Assets assets = Assets::FromDirectory(dir).value();
  struct Case {
    const char* request;
    const char* body;  // null: not found
    const char* type;
  };
  const Case cases[] = {
      {"/", "<!doctype html>", "text/html; charset=utf-8"},
      {"", "<!doctype html>", "text/html; charset=utf-8"},
      {"/index.html?v=2#top", "<!doctype html>", "text/html; charset=utf-8"},
      {"/app.js", "'use strict';", "text/javascript; charset=utf-8"},
      {"/img/logo.svg", "<svg/>", "image/svg+xml"},
      {"/notes", "x", "application/octet-stream"},
      {"/img/../index.html", nullptr, nullptr},  // no path walking: keys only
      {"/IMG/logo.svg", nullptr, nullptr},
      {"/missing.css", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const Asset* a = assets.Find(c.request);
    // The continue keeps the checks below from dereferencing a null pointer.
    if (c.body == nullptr) {
      EXPECT_EQ(a, nullptr) << c.request;
      continue;
    }
    ASSERT_NE(a, nullptr) << c.request;
    EXPECT_EQ(a->body, c.body) << c.request;
    EXPECT_EQ(a->type, c.type) << c.request;
  }

  // A link could lead the embedded folder anywhere on the disk.
  fs::create_symlink("/etc/hostname", dir / "host");
  // One link fails the whole load, though the files that loaded above are still there.
  EXPECT_FALSE(Assets::FromDirectory(dir));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ekv::webview
