// The real front end in the real window on a virtual display, against a small
// binding table instead of the node service: the page must load under its
// own content security policy, with no script error, and render its first
// state. A probe loaded ahead of the page's body reports back through a bound
// method.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>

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

TEST(FrontendWindow, LoadsUnderItsPolicyAndRendersTheFirstState) {
  auto assets = Assets::FromDirectory(EKV_FRONTEND_DIR);
  ASSERT_TRUE(assets) << assets.error().Message();
  const Asset* index = assets->Find("index.html");
  ASSERT_NE(index, nullptr);
  // Right after the policy, so that the probe hears what parsing the rest breaks.
  std::string page = index->body;
  size_t at = page.find("<meta http-equiv=\"Content-Security-Policy\"");
  ASSERT_NE(at, std::string::npos);
  at = page.find('>', at);
  ASSERT_NE(at, std::string::npos);
  page.insert(at + 1, "\n  <script src=\"probe.js\"></script>");
  assets->Add("index.html", page);
  assets->Add("probe.js", kProbe);
  std::string setup = readFile(EKV_GOLDEN_DIR "/setup.json");
  ASSERT_FALSE(setup.empty());

  std::mutex mu;
  std::map<std::string, std::pair<bool, std::string>> reports;
  int state_calls = 0;
  bool done = false;
  WindowContext* ctx = nullptr;

  Bindings b;
  auto text = [](const Args& a, size_t i) { return a.size() > i ? a[i].text() : std::string(); };
  ASSERT_TRUE(b.Add("Report", [&](const Args& a) -> Result<json::Raw> {
    std::lock_guard lock(mu);
    reports[text(a, 0)] = {a.size() > 1 && a[1].AsBool(), text(a, 2)};
    return json::Raw{};
  }));
  ASSERT_TRUE(b.Add("GetState", [&](const Args&) -> Result<json::Raw> {
    std::lock_guard lock(mu);
    ++state_calls;
    return json::Raw{setup};
  }));
  ASSERT_TRUE(b.Add("GenerateWallet", [](const Args&) -> Result<json::Raw> {
    return json::Raw{
        R"({"mnemonic":"abandon ability able about above absent absorb abstract absurd abuse )"
        R"(access accident","address":"ekv1window"})"};
  }));
  ASSERT_TRUE(b.Add("Done", [&](const Args&) -> Result<json::Raw> {
    {
      std::lock_guard lock(mu);
      done = true;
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
    // A page that never reports back must not hang the suite.
    watchdog = std::thread([&] {
      std::unique_lock lock(watch_mu);
      if (!watch_cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) c.Quit();
    });
  };

  auto status = RunWindow(options, *assets, b, hooks);
  {
    std::lock_guard lock(watch_mu);
    finished = true;
  }
  watch_cv.notify_all();
  if (watchdog.joinable()) watchdog.join();
  if (!status && status.error().Is(ErrNoDisplay)) GTEST_SKIP() << "no display";
  ASSERT_TRUE(status) << status.error().Message();
  ASSERT_TRUE(done) << "the page did not finish";
  EXPECT_GE(state_calls, 1);
  for (const char* name : {"first state", "policy", "errors", "preview"}) {
    auto it = reports.find(name);
    ASSERT_NE(it, reports.end()) << name << " was not reported";
    EXPECT_TRUE(it->second.first) << name << ": " << it->second.second;
  }
  EXPECT_EQ(reports["first state"].second, "Set up your node");
}

}  // namespace
}  // namespace ekv::webview
