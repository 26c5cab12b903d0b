// The real front end in the real window on a virtual display, against a small
// binding table and against the desktop App of a development service: the
// page must load under its own content security policy, with no script
// error, and render its first state. A probe loaded ahead of the page's body reports back through a
// bound method.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "app/lifecycle/testing.hpp"
#include "desktop/app/program.hpp"
#include "platform/webview/window.hpp"

namespace ekv::webview {
namespace {

constexpr const char* kProbe = R"JS('use strict';
(() => {
  const violations = [];
  const errors = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective + ' ' + e.blockedURI));
  window.addEventListener('error', (e) => errors.push(String(e.message)));
  window.addEventListener('unhandledrejection', (e) => errors.push(String(e.reason)));
  const began = Date.now();
  const check = async () => {
    const shown = !document.getElementById('screen-setup').hidden &&
      document.querySelectorAll('#phrase-list li').length === 12 &&
      document.getElementById('busy-overlay').hidden;
    if (!shown && Date.now() - began < 30000) {
      setTimeout(check, 50);
      return;
    }
    await App.Report('first state', shown, document.getElementById('crumb-current').textContent);
    await App.Report('policy', violations.length === 0, violations.join('; '));
    await App.Report('errors', errors.length === 0, errors.join('; '));
    await App.Report('preview', document.getElementById('preview-banner').hidden, 'the preview banner shows');
    await App.Done();
  };
  window.addEventListener('load', () => setTimeout(check, 0));
})();
)JS";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The front end with the probe right after the policy, so that the probe
// hears what parsing the rest breaks.
Assets probedFrontend() {
  auto assets = Assets::FromDirectory(EKV_FRONTEND_DIR);
  EXPECT_TRUE(assets) << assets.error().Message();
  if (!assets) return {};
  const Asset* index = assets->Find("index.html");
  std::string page = index ? index->body : std::string();
  size_t at = page.find("<meta http-equiv=\"Content-Security-Policy\"");
  if (at != std::string::npos) at = page.find('>', at);
  EXPECT_NE(at, std::string::npos);
  if (at == std::string::npos) return {};
  page.insert(at + 1, "\n  <script src=\"probe.js\"></script>");
  assets->Add("index.html", page);
  assets->Add("probe.js", kProbe);
  return std::move(*assets);
}

struct Reports {
  std::mutex mu;
  std::map<std::string, std::pair<bool, std::string>> found;
  bool done = false;
};

// Adds Report and Done; runs the window until Done or a minute passed. The
// hooks run the caller's own start-up and shut-down too.
void runProbe(const Assets& assets, Bindings& b, Reports& r, WindowHooks extra, bool& skipped) {
  WindowContext* ctx = nullptr;
  auto text = [](const Args& a, size_t i) { return a.size() > i ? a[i].text() : std::string(); };
  ASSERT_TRUE(b.Add("Report", [&](const Args& a) -> Result<json::Raw> {
    std::lock_guard lock(r.mu);
    r.found[text(a, 0)] = {a.size() > 1 && a[1].AsBool(), text(a, 2)};
    return json::Raw{};
  }));
  ASSERT_TRUE(b.Add("Done", [&](const Args&) -> Result<json::Raw> {
    {
      std::lock_guard lock(r.mu);
      r.done = true;
    }
    ctx->Quit();
    return json::Raw{};
  }));

  WindowOptions options;
  options.title = "Kestrowin Deroz";
  options.width = 1180;
  options.height = 800;
  options.ephemeral = true;

  std::thread watchdog;
  std::mutex watch_mu;
  std::condition_variable watch_cv;
  bool finished = false;
  WindowHooks hooks;
  hooks.startup = [&](WindowContext& c) {
    ctx = &c;
    if (extra.startup) extra.startup(c);
    // A page that never reports back must not hang the suite.
    watchdog = std::thread([&] {
      std::unique_lock lock(watch_mu);
      if (!watch_cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) c.Quit();
    });
  };
  hooks.shutdown = extra.shutdown;

  auto status = RunWindow(options, assets, b, hooks);
  {
    std::lock_guard lock(watch_mu);
    finished = true;
  }
  watch_cv.notify_all();
  if (watchdog.joinable()) watchdog.join();
  if (!status && status.error().Is(ErrNoDisplay)) {
    skipped = true;
    return;
  }
  ASSERT_TRUE(status) << status.error().Message();
  ASSERT_TRUE(r.done) << "the page did not finish";
  for (const char* name : {"first state", "policy", "errors", "preview"}) {
    auto it = r.found.find(name);
    ASSERT_NE(it, r.found.end()) << name << " was not reported";
    EXPECT_TRUE(it->second.first) << name << ": " << it->second.second;
  }
  EXPECT_EQ(r.found["first state"].second, "Set up your node");
}

TEST(FrontendWindow, LoadsUnderItsPolicyAndRendersTheFirstState) {
  Assets assets = probedFrontend();
  ASSERT_NE(assets.size(), 0u);
  std::string setup = readFile(EKV_GOLDEN_DIR "/setup.json");
  ASSERT_FALSE(setup.empty());

  int state_calls = 0;
  Bindings b;
  ASSERT_TRUE(b.Add("GetState", [&](const Args&) -> Result<json::Raw> {
    ++state_calls;
    return json::Raw{setup};
  }));
  ASSERT_TRUE(b.Add("GenerateWallet", [](const Args&) -> Result<json::Raw> {
    return json::Raw{
        R"({"mnemonic":"abandon ability able about above absent absorb abstract absurd abuse )"
        R"(access accident","address":"ekv1window"})"};
  }));
  Reports r;
  bool skipped = false;
  runProbe(assets, b, r, {}, skipped);
  if (skipped) GTEST_SKIP() << "no display";
  EXPECT_GE(state_calls, 1);
}

// The desktop App of a development service in a fresh folder: its first
// state is setup, and its own GenerateWallet fills the phrase.
TEST(FrontendWindow, RendersTheFirstStateOfADevelopmentService) {
  Assets assets = probedFrontend();
  ASSERT_NE(assets.size(), 0u);
  std::string folder =
      (std::filesystem::temp_directory_path() / "ekv-frontend-window-XXXXXX").string();
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  const std::filesystem::path home(folder);
  ASSERT_EQ(setenv("EKV_DATA_DIR", (home / "data").c_str(), 1), 0);

  app::testing::SparseDisk disk;
  app::ServiceOptions service_options;
  service_options.fs = &disk;
  auto built = app::New("", service_options);
  ASSERT_TRUE(built) << built.error().Message();
  desktop::App a(desktop::ServiceOperations(std::move(*built)), std::nullopt);
  Bindings b;
  ASSERT_TRUE(a.Bind(b));
  Reports r;
  bool skipped = false;
  WindowHooks hooks;
  hooks.startup = [&a](WindowContext& ctx) { a.Startup(ctx); };
  hooks.shutdown = [&a](WindowContext&) { a.Shutdown(); };
  runProbe(assets, b, r, hooks, skipped);
  unsetenv("EKV_DATA_DIR");
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  if (skipped) GTEST_SKIP() << "no display";
}

}  // namespace
}  // namespace ekv::webview
