// The front end as the browser tests' peers serve it on a loopback host.
#pragma once

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/webview/assets.hpp"
#include "platform/webview/bindings.hpp"
#include "platform/webview/loopback_host.hpp"

namespace ekv::webview::testing {

// The front end in dir with "portable.js" loaded before "app.js": a browser
// has no native bridge, so the page must bring its own transport.
inline base::Result<Assets> PortableFrontEnd(const std::filesystem::path& dir) {
  auto assets = Assets::FromDirectory(dir);
  if (!assets) return base::Fail(assets.error());
  const Asset* index = assets->Find("index.html");
  const std::string app_tag = "<script src=\"app.js\" defer></script>";
  std::string page = index ? index->body : std::string();
  const size_t at = page.find(app_tag);
  if (at == std::string::npos) return base::Fail("index.html does not load app.js as expected");
  page.insert(at, "<script src=\"portable.js\" defer></script>\n  ");
  assets->Add("index.html", page);
  return assets;
}

// Serves assets over b until "/quit", after printing the start page and drop
// folder the test reads from stdout. False, said on stderr, if the host did
// not start.
inline bool ServeUntilQuit(Assets assets, Bindings& b) {
  std::promise<void> quit;
  LoopbackOptions options;
  options.assets = std::move(assets);
  options.bindings = &b;
  options.on_quit = [&quit] { quit.set_value(); };
  auto host = LoopbackHost::Start(std::move(options));
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().what());
    return false;
  }
  std::printf("url %s\ndrops %s\n", (*host)->StartUrl().c_str(), (*host)->DropFolder().c_str());
  std::fflush(stdout);
  quit.get_future().wait();
  (*host)->Stop();
  return true;
}

}  // namespace ekv::webview::testing
