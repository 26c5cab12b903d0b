/*
 * Supplies the window's fixed options, builds an App even when the service could not be built, and
 * runs the window with the App's startup and shutdown hooked to it, turning a failed run into exit
 * status 1.
 */
#include "desktop/app/program.hpp"

#include <utility>

namespace ekv::desktop {

webview::WindowOptions WindowTable() {
  webview::WindowOptions o;
  o.title = "Kestrowin Deroz";
  o.width = 1180;
  o.height = 800;
  o.min_width = 850;
  o.min_height = 650;
  o.background = {13, 15, 20, 255};
  o.start_page = "index.html";
  return o;
}

std::unique_ptr<App> BuildApp(const app::Construction& c) {
  base::Result<std::unique_ptr<app::Service>> built = app::NewFixedDesktop("", c);
  if (!built) return std::make_unique<App>(nullptr, built.error());
  // A build can succeed and still hold no service; the App then gets neither operations nor an
  // error.
  if (!*built) return std::make_unique<App>(nullptr, std::nullopt);
  return std::make_unique<App>(ServiceOperations(std::move(*built)), std::nullopt);
}

int RunDesktop(App& app, const webview::Assets& assets, const webview::Bindings& bindings,
               const webview::WindowOptions& options, webview::DialogProvider* dialogs,
               std::FILE* err) {
  webview::WindowHooks hooks;
  // Both hooks hold the App by reference, so it must outlive RunWindow.
  hooks.startup = [&app](webview::WindowContext& ctx) { app.Startup(ctx); };
  hooks.shutdown = [&app](webview::WindowContext&) { app.Shutdown(); };
  base::Status ran = webview::RunWindow(options, assets, bindings, hooks, dialogs);
  if (!ran) {
    std::fprintf(err, "Kestrowin desktop could not start: %s\n", ran.error().what());
    return 1;
  }
  return 0;
}

}  // namespace ekv::desktop
