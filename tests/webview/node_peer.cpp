// The real front end, with "portable.js" loaded before "app.js", behind the
// loopback host and over the desktop App of a development service in
// EKV_DATA_DIR (its first start makes a loopback network of its own; the
// vault is kept sparse). Prints its start page, serves until "/quit", then
// closes the service as the window's shut-down hook does.
#include <cstdio>
#include <future>
#include <string>

#include "app/lifecycle/testing.hpp"
#include "desktop/app/program.hpp"
#include "platform/webview/loopback_host.hpp"

using namespace ekv;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <front-end folder>\n", argv[0]);
    return 2;
  }
  app::testing::SparseDisk disk;
  app::ServiceOptions service_options;
  service_options.fs = &disk;
  auto built = app::New("", service_options);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().what());
    return 1;
  }
  desktop::App a(desktop::ServiceOperations(std::move(*built)), std::nullopt);
  webview::Bindings b;
  if (base::Status bound = a.Bind(b); !bound) {
    std::fprintf(stderr, "bind: %s\n", bound.error().what());
    return 1;
  }

  auto assets = webview::Assets::FromDirectory(argv[1]);
  if (!assets) {
    std::fprintf(stderr, "%s\n", assets.error().what());
    return 1;
  }
  const webview::Asset* index = assets->Find("index.html");
  const std::string app_tag = "<script src=\"app.js\" defer></script>";
  std::string page = index ? index->body : std::string();
  size_t at = page.find(app_tag);
  if (at == std::string::npos) {
    std::fprintf(stderr, "index.html does not load app.js as expected\n");
    return 1;
  }
  page.insert(at, "<script src=\"portable.js\" defer></script>\n  ");
  assets->Add("index.html", page);

  std::promise<void> quit;
  webview::LoopbackOptions options;
  options.assets = std::move(*assets);
  options.bindings = &b;
  options.on_quit = [&quit] { quit.set_value(); };
  auto host = webview::LoopbackHost::Start(std::move(options));
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().what());
    return 1;
  }
  std::printf("url %s\ndrops %s\n", (*host)->StartUrl().c_str(), (*host)->DropFolder().c_str());
  std::fflush(stdout);
  quit.get_future().wait();
  (*host)->Stop();
  a.Shutdown();
  std::printf("closed running=%s\n",
              a.Service() != nullptr && a.Service()->State().running ? "true" : "false");
  std::fflush(stdout);
  return 0;
}
