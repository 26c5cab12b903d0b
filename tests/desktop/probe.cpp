// The desktop program's entry with a test page in place of the front end, for
// the program tests: the App built as the program builds it, either in the
// window (the page reports what its calls answered) or behind the loopback
// host (a browser calls in). Prints what it saw on standard output.
//
//   ekv_desktop_probe window|loopback devnet|community
//
// "community" builds the service as the program does, for the community
// distribution; "devnet" a development service in EKV_DATA_DIR, whose first
// start makes a network of its own (nothing over Tor), since no distribution
// of this build can start a node in a fresh folder without the network's own
// files or Tor. Both keep their vault sparse.
#include <cstdio>
#include <cstring>
#include <future>
#include <string>

#include "app/lifecycle/testing.hpp"
#include "desktop/app/program.hpp"
#include "platform/webview/loopback_host.hpp"

using namespace ekv;

namespace {

constexpr const char* kPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'self'; script-src 'self'">
<title>probe</title></head><body><script src="probe.js" defer></script></body></html>)";

constexpr const char* kScript = R"JS('use strict';
(async () => {
  const out = {};
  const attempt = async (name, f) => {
    try {
      const value = await f();
      out[name] = {value: value === undefined ? null : value};
    } catch (e) {
      out[name] = {error: e instanceof Error ? e.message : String(e)};
    }
  };
  await attempt('state', () => App.GetState());
  await attempt('wallet', () => App.GenerateWallet());
  await attempt('start', () => App.StartNode('correct-pony', 5, '', ''));
  await attempt('running', () => App.GetState());
  await attempt('unbound', async () => typeof App.BootstrapDevnet);
  await App.Report(JSON.stringify(out));
  await App.Finish();
})();
)JS";

void line(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string stateAfterClose(desktop::App& a) {
  if (a.Service() == nullptr) return "closed no service";
  return std::string("closed running=") + (a.Service()->State().running ? "true" : "false");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "window") != 0 && std::strcmp(argv[1], "loopback") != 0) ||
      (std::strcmp(argv[2], "devnet") != 0 && std::strcmp(argv[2], "community") != 0)) {
    std::fprintf(stderr, "usage: %s window|loopback devnet|community\n", argv[0]);
    return 2;
  }
  const bool window = std::strcmp(argv[1], "window") == 0;
  app::testing::SparseDisk disk;
  std::unique_ptr<desktop::App> a;
  if (std::strcmp(argv[2], "devnet") == 0) {
    app::ServiceOptions options;
    options.fs = &disk;
    auto built = app::New("", options);
    if (!built) {
      std::fprintf(stderr, "%s\n", built.error().what());
      return 1;
    }
    a = std::make_unique<desktop::App>(desktop::ServiceOperations(std::move(*built)), std::nullopt);
  } else {
    app::Construction c;
    c.fs = &disk;
    c.settings.distribution = std::string(app::kCommunityDistribution);
    a = desktop::BuildApp(c);
  }

  webview::Bindings b;
  if (base::Status bound = a->Bind(b); !bound) {
    std::fprintf(stderr, "bind: %s\n", bound.error().what());
    return 1;
  }
  bool added = b.Add("Report", [](const webview::Args& args) -> base::Result<json::Raw> {
                  line("report " + (args.empty() ? std::string() : args[0].text()));
                  return json::Raw{};
                }).has_value();
  added = added && b.Add("Finish", [&a](const webview::Args&) -> base::Result<json::Raw> {
                      if (a->Window() == nullptr) return base::Fail("no window");
                      webview::WindowState st = a->Window()->State();
                      line(base::Sprintf("window %s|%dx%d|%dx%d|%s", st.title.c_str(), st.width,
                                         st.height, st.min_width, st.min_height, st.uri.c_str()));
                      a->Window()->Quit();
                      return json::Raw{};
                    }).has_value();
  if (!added) return 1;

  webview::Assets assets;
  assets.Add("index.html", kPage);
  assets.Add("probe.js", kScript);

  if (window) {
    webview::WindowOptions options = desktop::WindowTable();
    options.ephemeral = true;
    const int status = desktop::RunDesktop(*a, assets, b, options);
    line(stateAfterClose(*a));
    return status;
  }

  std::promise<void> quit;
  webview::LoopbackOptions options;
  options.assets = assets;
  options.bindings = &b;
  options.on_quit = [&quit] { quit.set_value(); };
  auto host = webview::LoopbackHost::Start(std::move(options));
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().what());
    return 1;
  }
  line("url " + (*host)->StartUrl());
  quit.get_future().wait();
  (*host)->Stop();
  // What the window's shut-down hook does.
  a->Shutdown();
  line(stateAfterClose(*a));
  return 0;
}
