// The process entry's parts: the node service built once for the build's
// distribution, and the one window over the page and the App.
#pragma once

#include <cstdio>
#include <memory>

#include "app/distribution/distribution.hpp"
#include "desktop/app/app.hpp"
#include "platform/webview/assets.hpp"
#include "platform/webview/bindings.hpp"
#include "platform/webview/window.hpp"

namespace ekv::desktop {

webview::WindowOptions WindowTable();

// No node runs yet: one starts only when the page creates or unlocks one. A
// construction that failed still gives an App, whose methods then fail.
std::unique_ptr<App> BuildApp(const app::Construction& c = {});

// Runs the window until it closed and the service was closed; the exit status.
int RunDesktop(App& app, const webview::Assets& assets, const webview::Bindings& bindings,
               const webview::WindowOptions& options = WindowTable(),
               webview::DialogProvider* dialogs = nullptr, std::FILE* err = stderr);

}  // namespace ekv::desktop
