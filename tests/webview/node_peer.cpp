// The real front end, with "portable.js" loaded before "app.js", behind the
// loopback host and over the desktop App of a development service in
// EKV_DATA_DIR (its first start makes a loopback network of its own; the
// vault is kept sparse). Prints its start page, serves until "/quit", then
// closes the service as the window's shut-down hook does.
#include <cstdio>
#include <string>

#include "app/lifecycle/testing.hpp"
#include "desktop/app/program.hpp"
#include "platform/webview/testing.hpp"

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

  auto assets = webview::testing::PortableFrontEnd(argv[1]);
  if (!assets) {
    std::fprintf(stderr, "%s\n", assets.error().what());
    return 1;
  }

  if (!webview::testing::ServeUntilQuit(std::move(*assets), b)) return 1;
  a.Shutdown();
  std::printf("closed running=%s\n",
              a.Service() != nullptr && a.Service()->State().running ? "true" : "false");
  std::fflush(stdout);
  return 0;
}
