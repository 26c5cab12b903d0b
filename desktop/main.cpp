// The desktop program: the node service for this build's distribution, the
// one window over the embedded front end, and the App bound into it.
#include <cstdio>

#include "desktop/app/program.hpp"

ekv::webview::Assets EmbeddedFrontend();

int main() {
  using namespace ekv;
  std::unique_ptr<desktop::App> app = desktop::BuildApp();
  webview::Bindings bindings;
  if (base::Status bound = app->Bind(bindings); !bound) {
    std::fprintf(stderr, "Kestrowin desktop could not start: %s\n", bound.error().what());
    return 1;
  }
  const webview::Assets assets = EmbeddedFrontend();
  return desktop::RunDesktop(*app, assets, bindings);
}
