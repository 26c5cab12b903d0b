// The application window: one WebKitGTK view of the embedded front end,
// served from a custom scheme and bound to one native object.
//
// The page sees:
//   window.App.<Method>(...args)  a promise per bound method; it resolves with
//                                 the method's JSON result and rejects with an
//                                 Error whose message is the failure's text.
//   window.Native.copyText(text)  a promise of true or false.
//   window.Native.onFileDrop(fn)  fn(x, y, paths) for files dropped on an
//                                 element whose style sets `--ekv-drop: target`;
//                                 while files are dragged over it, that element
//                                 carries the class "ekv-drop-active".
//   window.Native.offFileDrop()
// Every call runs on the process's blocking pool; nothing but the page's own scheme is
// ever loaded, and no second window opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/webview/assets.hpp"
#include "platform/webview/bindings.hpp"

namespace ekv::webview {

inline const base::Sentinel ErrNoDisplay{"no display to open the window on"};

// The page's origin: every asset is served under it.
inline constexpr const char* kScheme = "kestrowin";
inline constexpr const char* kOrigin = "kestrowin://app";

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowOptions {
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  Rgba background;
  std::string start_page = "index.html";
  // Keeps the page's storage and caches in memory only (tests).
  bool ephemeral = false;
};

struct FileFilter {
  std::string name;     // shown to the user, e.g. "Kestrowin invitation"
  std::string pattern;  // e.g. "*.json"
};

struct OpenFileRequest {
  std::string title;
  std::vector<FileFilter> filters;
};

struct SaveFileRequest {
  std::string title;
  std::string default_name;
  std::vector<FileFilter> filters;
};

// The seam for native dialogs. Results are absolute paths, empty when the
// user cancelled. Called on a worker thread.
class DialogProvider {
 public:
  virtual ~DialogProvider() = default;
  virtual base::Result<std::string> OpenFile(const OpenFileRequest& request) = 0;
  virtual base::Result<std::string> SaveFile(const SaveFileRequest& request) = 0;
};

struct WindowState {
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  std::string uri;
  int refused_navigations = 0;  // navigations and new windows turned away
};

class Window;

// What the hooks and bound methods hold on to; usable from any thread.
class WindowContext {
 public:
  base::Result<std::string> OpenFile(const OpenFileRequest& request);
  base::Result<std::string> SaveFile(const SaveFileRequest& request);
  // Closes the window; RunWindow returns once the shut-down hook has run.
  void Quit();
  WindowState State();

 private:
  friend class Window;
  explicit WindowContext(Window* window) : window_(window) {}
  Window* window_;
};

struct WindowHooks {
  std::function<void(WindowContext&)> startup;   // before the page loads
  std::function<void(WindowContext&)> shutdown;  // after the window closed
};

// Runs the window until it closes (blocking, on the thread that owns GTK).
// dialogs may be null for the desktop's native dialogs.
base::Status RunWindow(const WindowOptions& options, const Assets& assets, const Bindings& bindings,
                       const WindowHooks& hooks, DialogProvider* dialogs = nullptr);

}  // namespace ekv::webview
