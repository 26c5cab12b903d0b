// The desktop program until the node service lands: the window with the
// embedded front end and one bound method the placeholder page calls.
#include <cstdio>

#include "platform/webview/window.hpp"

ekv::webview::Assets EmbeddedFrontend();

int main() {
  using namespace ekv;
  webview::Bindings bindings;
  auto added = bindings.Add("Version", [](const webview::Args&) -> base::Result<json::Raw> {
    return json::Raw{R"({"name":"Kestrowin Deroz","version":")" EKV_VERSION R"("})"};
  });
  if (!added) {
    std::fprintf(stderr, "Kestrowin desktop could not start: %s\n", added.error().what());
    return 1;
  }
  webview::WindowOptions options;
  options.title = "Kestrowin Deroz";
  options.width = 1180;
  options.height = 800;
  options.min_width = 850;
  options.min_height = 650;
  options.background = {13, 15, 20, 255};
  webview::Assets assets = EmbeddedFrontend();
  auto status = webview::RunWindow(options, assets, bindings, {});
  if (!status) {
    std::fprintf(stderr, "Kestrowin desktop could not start: %s\n", status.error().what());
    return 1;
  }
  return 0;
}
