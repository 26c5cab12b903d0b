// The real window on a virtual display: a test page drives the bound object,
// the native calls, drops and navigation, and reports each finding back
// through a bound method.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/webview/window.hpp"

namespace ekv::webview {
namespace {

// The policy admits only the page's own origin, so style and script are separate assets rather
// than inline. With defer the script runs after parsing, when both zones exist.
constexpr const char* kPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'self'; script-src 'self'; style-src 'self'">
<title>window test</title><link rel="stylesheet" href="style.css"></head>
<body><div id="zone">drop here</div><div id="other">not here</div>
<script src="test.js" defer></script></body></html>)";

// Only #zone carries the drop property; #other has none and serves as the counterexample.
constexpr const char* kStyle = "#zone { --ekv-drop: target; height: 100px; }\n";

// The steps run one after another, and a throw becomes the "exception" report, so Done is still
// called. The dropped list has a comment, a local file, a web address and a file on another host.
// Only the local file may survive, with %20 decoded: [["/tmp/ekv drop/a.txt"]]. That there is just
// one entry also shows that the drop on #other delivered nothing.
constexpr const char* kScript = R"JS('use strict';
const report = (name, ok, detail) => App.Report(name, !!ok, String(detail === undefined ? '' : detail));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const drag = (el, type, dt) =>
  el.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true, dataTransfer: dt}));
(async () => {
  try {
    await report('origin', location.href === 'kestrowin://app/index.html', location.href);
    await report('size', innerWidth === 1180 && innerHeight === 800, innerWidth + 'x' + innerHeight);
    const echoed = await App.Echo({a: [1, 'x', null]}, 'two');
    await report('echo', JSON.stringify(echoed) === '[{"a":[1,"x",null]},"two"]', JSON.stringify(echoed));
    try {
      await App.Fail('wallet is locked: "x" <b>');
      await report('reject', false, 'resolved');
    } catch (e) {
      await report('reject', e instanceof Error && e.message === 'wallet is locked: "x" <b>', e.message);
    }
    const none = await App.Nothing();
    await report('no value', none === undefined, String(none));
    const all = await Promise.all(Array.from({length: 10}, (_, i) => App.Barrier(i)));
    await report('concurrent', all.join(',') === '0,1,2,3,4,5,6,7,8,9', all.join(','));
    const opened = window.open('http://127.0.0.1:65534/', '_blank');
    await report('window.open', opened === null, String(opened));
    const link = document.createElement('a');
    link.href = 'http://127.0.0.1:65534/link';
    link.target = '_blank';
    document.body.appendChild(link);
    link.click();
    await sleep(200);

    const zone = document.getElementById('zone');
    const other = document.getElementById('other');
    const got = [];
    Native.onFileDrop((x, y, paths) => got.push(paths));
    const files = () => {
      const dt = new DataTransfer();
      dt.setData('text/uri-list', '# comment\r\nfile:///tmp/ekv%20drop/a.txt\r\n' +
        'http://127.0.0.1:65534/x\r\nfile://elsewhere/etc/passwd\r\n');
      return dt;
    };
    drag(zone, 'dragover', files());
    await report('drop target active', zone.classList.contains('ekv-drop-active'), zone.className);
    drag(other, 'dragover', files());
    await report('drop target left', !zone.classList.contains('ekv-drop-active'), zone.className);
    drag(other, 'drop', files());
    drag(zone, 'drop', files());
    for (let i = 0; i < 40 && got.length === 0; i++) await sleep(50);
    await sleep(100);
    await report('drop', JSON.stringify(got) === '[["/tmp/ekv drop/a.txt"]]', JSON.stringify(got));

    await report('clipboard', (await Native.copyText('hello')) === true, '');
    await report('dialog', (await App.Pick()) === '/tmp/chosen.json', '');

    // Last: a navigation that went through would end this script.
    location.href = 'http://127.0.0.1:65534/';
    await sleep(500);
    await report('navigation', location.href === 'kestrowin://app/index.html', location.href);
  } catch (e) {
    await report('exception', false, (e && e.stack) || e);
  }
  await App.Done();
})();
)JS";

// Stands in for the native dialogs, so that no one has to click, and keeps each open request for
// the checks at the end of the test.
struct FakeDialogs : DialogProvider {
  std::mutex mu;
  std::vector<OpenFileRequest> opened;
  base::Result<std::string> OpenFile(const OpenFileRequest& r) override {
    std::lock_guard lock(mu);
    opened.push_back(r);
    return std::string("/tmp/chosen.json");
  }
  // No binding in this test asks for a save.
  base::Result<std::string> SaveFile(const SaveFileRequest&) override { return std::string(); }
};

// The page is the driver: its calls to the bound methods fill reports, and Done ends the window.
// RunWindow blocks until then, so the verdicts are judged only afterwards, on the test's thread.
TEST(Window, OpensServesTheBoundObjectAndRefusesEverythingElse) {
  Assets assets;
  // The names must match the links in the page, which asks for style.css and test.js.
  assets.Add("index.html", kPage);
  assets.Add("style.css", kStyle);
  assets.Add("test.js", kScript);

  // Guards reports, inside and done, since bound calls may overlap; Barrier even requires it.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::pair<bool, std::string>> reports;
  int inside = 0;
  bool done = false;
  // Set by the startup hook. Pick and Done use it without a check, so startup has to run before
  // the page calls either.
  WindowContext* ctx = nullptr;
  WindowState state;
  FakeDialogs dialogs;

  Bindings b;
  // A missing argument reads as empty text instead of running past the end.
  auto text = [](const Args& a, size_t i) { return a.size() > i ? a[i].text() : std::string(); };
  ASSERT_TRUE(b.Add("Report", [&](const Args& a) -> Result<json::Raw> {
    std::lock_guard lock(mu);
    // A missing verdict counts as a failure, and a name reported twice keeps the later result.
    reports[text(a, 0)] = {a.size() > 1 && a[1].AsBool(), text(a, 2)};
    return json::Raw{};
  }));
  ASSERT_TRUE(b.Add("Echo", [](const Args& a) -> Result<json::Raw> {
    // Encodes the whole argument list as one array, so Echo({a: [1, 'x', null]}, 'two') resolves
    // to [{"a":[1,"x",null]},"two"].
    return json::Raw{json::Encode(a).value()};
  }));
  // The text must reach the page's Error unchanged, including its quotes and angle brackets.
  ASSERT_TRUE(
      b.Add("Fail", [&](const Args& a) -> Result<json::Raw> { return base::Fail(text(a, 0)); }));
  // A result without a value has to resolve to undefined in the page.
  ASSERT_TRUE(b.Add("Nothing", [](const Args&) -> Result<json::Raw> { return json::Raw{}; }));
  // Holds each call until ten are inside at once.
  ASSERT_TRUE(b.Add("Barrier", [&](const Args& a) -> Result<json::Raw> {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    // Waiting releases the lock, which lets the other calls in. Were they run one at a time, the
    // first would see inside at 1 until its ten seconds ran out, and fail. The count never goes
    // down, so calls that wake late still see ten.
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= 10; })) {
      return base::Fail("calls did not run concurrently");
    }
    // Each call returns its own index, so the page's "0,1,...,9" also shows that every reply
    // reached the call it belongs to, in whatever order they finished.
    return json::Raw{json::Encode(a.at(0)).value()};
  }));
  ASSERT_TRUE(b.Add("Pick", [&](const Args&) -> Result<json::Raw> {
    std::string path = EKV_TRY(
        ctx->OpenFile({"Open public network invitation", {{"Kestrowin invitation", "*.json"}}}));
    return json::Raw{json::Encode(path).value()};
  }));
  ASSERT_TRUE(b.Add("Done", [&](const Args&) -> Result<json::Raw> {
    // Taken before Quit, while the window is still there to be asked.
    state = ctx->State();
    {
      std::lock_guard lock(mu);
      done = true;
    }
    ctx->Quit();
    return json::Raw{};
  }));

  WindowOptions options;
  options.title = "Kestrowin Deroz";
  // The page compares these with innerWidth and innerHeight, so they are the size of the content,
  // without any frame.
  options.width = 1180;
  options.height = 800;
  options.min_width = 850;
  options.min_height = 650;
  options.background = {13, 15, 20, 255};
  options.ephemeral = true;

  bool started = false, stopped = false;
  std::thread watchdog;
  std::mutex watch_mu;
  std::condition_variable watch_cv;
  bool finished = false;
  WindowHooks hooks;
  hooks.startup = [&](WindowContext& c) {
    ctx = &c;
    started = true;
    // A page that never reports back must not hang the suite.
    watchdog = std::thread([&] {
      std::unique_lock lock(watch_mu);
      // The predicate is checked under the lock before waiting, so a finish that comes first isn't
      // missed. On a timeout Quit makes RunWindow return, and the check of done then fails the
      // test.
      if (!watch_cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) c.Quit();
    });
  };
  hooks.shutdown = [&](WindowContext&) { stopped = true; };

  auto status = RunWindow(options, assets, b, hooks, &dialogs);
  {
    std::lock_guard lock(watch_mu);
    finished = true;
  }
  watch_cv.notify_all();
  // The thread exists only if the startup hook ran. It must be joined before any of the returns
  // below, because destroying a joinable thread ends the process.
  if (watchdog.joinable()) watchdog.join();
  if (!status && status.error().Is(ErrNoDisplay)) GTEST_SKIP() << "no display";
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(started && stopped);
  ASSERT_TRUE(done) << "the page did not finish";

  EXPECT_EQ(state.title, "Kestrowin Deroz");
  EXPECT_EQ(state.width, 1180);
  EXPECT_EQ(state.height, 800);
  EXPECT_EQ(state.uri, "kestrowin://app/index.html");
  // A lower bound, as the popup and the clicked link may be counted too.
  EXPECT_GE(state.refused_navigations, 1) << "the navigation away, at least";
  for (const char* name :
       {"origin", "size", "echo", "reject", "no value", "concurrent", "window.open",
        "drop target active", "drop target left", "drop", "clipboard", "dialog", "navigation"}) {
    // Tells a finding that never arrived from one that arrived as failed.
    auto it = reports.find(name);
    ASSERT_NE(it, reports.end()) << name << " was not reported";
    EXPECT_TRUE(it->second.first) << name << ": " << it->second.second;
  }
  // The lookup in the message runs only on failure, when the entry exists.
  EXPECT_EQ(reports.count("exception"), 0u) << reports["exception"].second;
  // Must hold before the element is read below.
  ASSERT_EQ(dialogs.opened.size(), 1u);
  EXPECT_EQ(dialogs.opened[0].title, "Open public network invitation");
  ASSERT_EQ(dialogs.opened[0].filters.size(), 1u);
  EXPECT_EQ(dialogs.opened[0].filters[0].pattern, "*.json");
}

}  // namespace
}  // namespace ekv::webview
