// What the page tests' peer programs share: output a whole line at a time,
// native dialogs answered from the test's script, and the wait for "/quit".
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "platform/webview/window.hpp"

namespace ekv::support {

// Prints a whole line at once: the dialogs speak from the host's threads.
inline void say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Answers each dialog with the next path queued for its kind, and cancels it
// when none is; says "dialog <kind> [<who> ]<title> -> <path or cancelled>".
class ScriptedDialogs final : public webview::DialogProvider {
 public:
  explicit ScriptedDialogs(std::string who = {}) : who_(std::move(who)) {}
  void Queue(bool save, std::string path) {
    std::lock_guard lk(mu_);
    (save ? saves_ : opens_).push_back(std::move(path));
  }
  base::Result<std::string> OpenFile(const webview::OpenFileRequest& r) override {
    return next(opens_, "open", r.title);
  }
  base::Result<std::string> SaveFile(const webview::SaveFileRequest& r) override {
    return next(saves_, "save", r.title + " (" + r.default_name + ")");
  }

 private:
  std::string next(std::deque<std::string>& queue, const char* kind, const std::string& title) {
    std::string path;
    {
      std::lock_guard lk(mu_);
      if (!queue.empty()) {
        path = std::move(queue.front());
        queue.pop_front();
      }
    }
    say(std::string("dialog ") + kind + " " + (who_.empty() ? "" : who_ + " ") + title + " -> " +
        (path.empty() ? "cancelled" : path));
    return path;
  }
  const std::string who_;
  std::mutex mu_;
  std::deque<std::string> opens_, saves_;
};

class Quit {
 public:
  void Set() {
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace ekv::support
