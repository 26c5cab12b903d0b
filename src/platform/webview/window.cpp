/*
 * Shows one GTK window with a WebKit view whose page is served from an asset table and whose
 * scripts can call bound native methods. RunWindow builds a Window, and Run connects the parts and
 * blocks in the GTK main loop until the window is destroyed. File loads arrive at onScheme,
 * navigations at onDecidePolicy, and calls from the injected bridge at onCall or onNativeCall.
 * Bound methods run on the blocking pool and their replies return through the main context; calls_
 * counts the running ones and ~Window waits for zero. window_ becomes null on destruction, which
 * tells later requests that the window is gone.
 */
#include "platform/webview/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/base/pool.hpp"

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string_view>

namespace ekv::webview {

namespace {

// Defines the page's view of the native side before any page script runs.
constexpr std::string_view kBridge = R"JS((() => {
  'use strict';
  const handlers = window.webkit.messageHandlers;
  let next = 1;
  const send = (channel, method, args) =>
    handlers[channel].postMessage(JSON.stringify({id: next++, method, args})).then((text) => {
      const reply = JSON.parse(text);
      if ('error' in reply) throw new Error(reply.error);
      return reply.value;
    });
  const app = {};
  for (const name of __METHODS__) app[name] = (...args) => send('ekv', name, args);
  Object.defineProperty(window, 'App', {value: Object.freeze(app), enumerable: true});

  const DROP_PROPERTY = '--ekv-drop';
  const ACTIVE_CLASS = 'ekv-drop-active';
  let dropHandler = null;
  let active = null;
  const targetOf = (node) => {
    for (let el = node; el && el.nodeType === 1; el = el.parentElement) {
      if (getComputedStyle(el).getPropertyValue(DROP_PROPERTY).trim() === 'target') return el;
    }
    return null;
  };
  const setActive = (el) => {
    if (active === el) return;
    if (active) active.classList.remove(ACTIVE_CLASS);
    active = el;
    if (active) active.classList.add(ACTIVE_CLASS);
  };
  const carriesFiles = (e) => !!e.dataTransfer &&
    Array.from(e.dataTransfer.types || []).some((t) => t === 'Files' || t === 'text/uri-list');
  // Every drag is handled here, so WebKit never opens or navigates to a
  // dropped file; only the marked element takes files.
  document.addEventListener('dragover', (e) => {
    e.preventDefault();
    const target = carriesFiles(e) ? targetOf(e.target) : null;
    setActive(target);
    if (e.dataTransfer) e.dataTransfer.dropEffect = target ? 'copy' : 'none';
  }, true);
  document.addEventListener('dragleave', (e) => {
    if (!e.relatedTarget) setActive(null);
  }, true);
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    const target = targetOf(e.target);
    setActive(null);
    if (!target || !dropHandler) return;
    const uris = ((e.dataTransfer && e.dataTransfer.getData('text/uri-list')) || '')
      .split(/\r?\n/).filter((line) => line && !line.startsWith('#'));
    const handler = dropHandler;
    send('ekvNative', 'dropPaths', [uris]).then((paths) => {
      if (paths && paths.length) handler(e.clientX, e.clientY, paths);
    }, () => {});
  }, true);
  const native = {
    copyText: (text) => send('ekvNative', 'copyText', [String(text)]).then((ok) => ok === true, () => false),
    onFileDrop: (fn) => { dropHandler = typeof fn === 'function' ? fn : null; },
    offFileDrop: () => { dropHandler = null; },
  };
  Object.defineProperty(window, 'Native', {value: Object.freeze(native), enumerable: true});
})();
)JS";

// Builds a JSON array, used both as the list of method names in the bridge script and as the
// answer to dropPaths. An empty list gives "[]".
std::string jsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& s : items) {
    // Only the opening bracket is there before the first item, so a longer string means that an
    // item precedes this one.
    if (out.size() > 1) out += ',';
    json::AppendQuoted(out, s);
  }
  return out + "]";
}

bool ownUri(std::string_view uri) {
  const std::string_view origin = kOrigin;
  return uri.substr(0, origin.size()) == origin &&
         (uri.size() == origin.size() || uri[origin.size()] == '/');
}

// Runs fn on the GTK main thread and waits for it (or runs it at once there).
template <class F>
auto onMain(F&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  // Waiting on the thread that owns the loop would block the loop that has to run the job, so
  // there fn is called directly.
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  // The job lives on this stack and the callback gets only its address. That holds because
  // future.get() below does not return before the callback has set the promise.
  struct Job {
    F* fn;
    std::promise<R> done;
  } job{&fn, {}};
  auto future = job.done.get_future();
  g_main_context_invoke(
      nullptr,
      +[](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        // set_value takes no argument for a promise of void, so the two kinds of fn need separate
        // branches.
        if constexpr (std::is_void_v<R>) {
          (*j->fn)();
          j->done.set_value();
        } else {
          j->done.set_value((*j->fn)());
        }
        // Removes the source after one run; a second run would touch a job that no longer exists.
        return G_SOURCE_REMOVE;
      },
      &job);
  return future.get();
}

class NativeDialogs : public DialogProvider {
 public:
  // Takes the address of the owner's window pointer, not its value: the window is made later, in
  // Run, and the pointer goes back to null when it is destroyed. Each request therefore sees the
  // current state.
  explicit NativeDialogs(GtkWindow** window) : window_(window) {}

  // The request can be captured by reference, since onMain returns only after run has finished. A
  // call from a pool thread blocks that thread for as long as the dialog is open.
  base::Result<std::string> OpenFile(const OpenFileRequest& request) override {
    return onMain(
        [&] { return run(request.title, GTK_FILE_CHOOSER_ACTION_OPEN, request.filters, {}); });
  }
  base::Result<std::string> SaveFile(const SaveFileRequest& request) override {
    return onMain([&] {
      return run(request.title, GTK_FILE_CHOOSER_ACTION_SAVE, request.filters,
                 request.default_name);
    });
  }

 private:
  // Must run on the main thread. A cancelled dialog is a success with an empty path, so callers
  // have to test for that; an error means that the window is closed or the choice has no local
  // path.
  base::Result<std::string> run(const std::string& title, GtkFileChooserAction action,
                                const std::vector<FileFilter>& filters,
                                const std::string& default_name) {
    if (*window_ == nullptr) return base::Fail("the window is closed");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), *window_, action, action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open",
        "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // Each entry becomes a filter of its own with a single pattern. The chooser takes over the
    // filter, so it is not released here.
    for (const FileFilter& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      gtk_file_filter_add_pattern(filter, f.pattern.c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!default_name.empty()) gtk_file_chooser_set_current_name(chooser, default_name.c_str());
    }
    // Runs a nested main loop, so replies and other work for the main thread are still served
    // while the dialog is open.
    gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    std::string path;
    bool not_local = false;
    if (response == GTK_RESPONSE_ACCEPT) {
      // Gives null when the choice has no local file name. That is recorded and reported only
      // after the dialog has been released.
      gchar* name = gtk_file_chooser_get_filename(chooser);
      if (name != nullptr) {
        path = name;
        g_free(name);
      } else {
        not_local = true;
      }
    }
    g_object_unref(dialog);
    if (not_local) return base::Fail("the chosen file is not a local file");
    return path;
  }

  GtkWindow** window_;
};

}  // namespace

class Window {
 public:
  // The options, assets and bindings are held by reference and must outlive the window. A null
  // provider selects the built-in GTK dialogs.
  Window(const WindowOptions& options, const Assets& assets, const Bindings& bindings,
         DialogProvider* dialogs)
      : options_(options),
        assets_(assets),
        bindings_(bindings),
        native_dialogs_(&window_),
        dialogs_(dialogs != nullptr ? dialogs : &native_dialogs_),
        context_(this) {}
  // Calls still running use the window's tables: wait for them, serving
  // what they ask of the main thread meanwhile (a dialog now fails at once).
  ~Window() {
    for (;;) {
      {
        // Waits at most 10 ms at a time: a call may itself be waiting for the main thread and
        // would never finish if this thread only slept. The inner scope releases the lock before
        // the loop below, so that finishing calls can lower the count.
        std::unique_lock lock(calls_mu_);
        if (calls_idle_.wait_for(lock, std::chrono::milliseconds(10),
                                 [&] { return calls_ == 0; })) {
          return;
        }
      }
      // FALSE means not to block, so this handles what is ready and then goes back to checking the
      // count.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
  }

  base::Status Run(const WindowHooks& hooks);

  WindowContext& Context() { return context_; }
  DialogProvider& Dialogs() { return *dialogs_; }

  // May be called from any thread and does not wait for the window to close. The destroy handler
  // set up in Run clears the pointers and ends the main loop; a later call finds window_ null and
  // does nothing.
  void Quit() {
    g_main_context_invoke(
        nullptr,
        +[](gpointer p) -> gboolean {
          auto* self = static_cast<Window*>(p);
          if (self->window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(self->window_));
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // Reads everything in one job on the main thread, so the values belong together. Once the window
  // is closed the result is a default WindowState, without the count of refused navigations. The
  // minimum sizes come from the options, not from GTK.
  WindowState State() {
    return onMain([&] {
      WindowState s;
      if (window_ == nullptr) return s;
      s.title = gtk_window_get_title(window_) != nullptr ? gtk_window_get_title(window_) : "";
      gtk_window_get_size(window_, &s.width, &s.height);
      s.min_width = options_.min_width;
      s.min_height = options_.min_height;
      const gchar* uri = webkit_web_view_get_uri(view_);
      s.uri = uri != nullptr ? uri : "";
      s.refused_navigations = refused_;
      return s;
    });
  }

 private:
  static void onScheme(WebKitURISchemeRequest* request, gpointer data);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data);
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer data);
  static gboolean onCall(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data);
  static gboolean onNativeCall(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data);
  static void onDragData(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint,
                         guint, gpointer self);

  // Answers at once, while the message value is still at hand. The text is JSON, which the bridge
  // parses to settle the page's promise. Calls that finish later build their answer from a context
  // kept in Pending instead.
  static void reply(JSCValue* value, WebKitScriptMessageReply* reply, const std::string& text) {
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
  }

  const WindowOptions& options_;
  const Assets& assets_;
  const Bindings& bindings_;
  // Null until Run creates the window and again after it is destroyed; view_ is cleared along with
  // it.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  NativeDialogs native_dialogs_;
  DialogProvider* dialogs_;
  WindowContext context_;
  // Counts refused navigations and new-window requests together; State() reports it.
  int refused_ = 0;
  std::vector<std::string> last_drop_;  // main thread only
  // Guards calls_, which the main thread raises and pool threads lower.
  std::mutex calls_mu_;
  std::condition_variable calls_idle_;
  size_t calls_ = 0;  // in flight on the blocking pool
};

// Serves a page file from the asset table. The part of the URI after the origin is the lookup key,
// so the origin followed by "/index.html" looks up "/index.html". A foreign URI and an unknown
// name both end in the same not-found error.
void Window::onScheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Window*>(data);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  const Asset* asset = nullptr;
  if (uri != nullptr && ownUri(uri)) {
    asset = self->assets_.Find(std::string_view(uri).substr(std::string_view(kOrigin).size()));
  }
  if (asset == nullptr) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    // The request does not take the error over, so it is released here.
    g_error_free(err);
    return;
  }
  // The asset table outlives the view, so the bytes are lent, not copied.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->body.data(), static_cast<gssize>(asset->body.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
  // WebKit takes this as the bare MIME type: with parameters and nosniff a
  // script would be refused. The charset travels in the header instead.
  const std::string mime = asset->type.substr(0, asset->type.find(';'));
  // "text/html; charset=utf-8" has become "text/html" by now. A type without a semicolon is kept
  // whole, since find then gives npos.
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The response takes ownership of the headers, which is why only the response and the stream are
  // released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Lets the view move only within its own origin. A navigation elsewhere falls through to the
// refusal at the end, and so does a request for a new window, whatever its address. Returning TRUE
// tells WebKit that the decision has been made here.
gboolean Window::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<Window*>(data);
  // Responses are left to WebKit's default handling and are not counted.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = webkit_uri_request_get_uri(request);
    if (uri != nullptr && ownUri(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  self->refused_++;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Returning null means that no new view is made, so a script's window.open gets no window.
GtkWidget* Window::onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer data) {
  static_cast<Window*>(data)->refused_++;
  return nullptr;
}

// Receives a call to a bound method as JSON text with an id, a method name and arguments. A
// malformed call is answered at once with an error and no id. A good one goes to the pool, and
// TRUE tells WebKit that the reply will be given through the reply object, even after this handler
// has returned.
gboolean Window::onCall(WebKitUserContentManager*, JSCValue* value,
                        WebKitScriptMessageReply* message_reply, gpointer data) {
  auto* self = static_cast<Window*>(data);
  gchar* text = jsc_value_to_string(value);
  auto call = ParseCall(text != nullptr ? text : "");
  g_free(text);
  if (!call) {
    reply(value, message_reply, EncodeOutcome(base::Fail(call.error()), std::nullopt));
    return TRUE;
  }
  // Everything a call needs after this handler returns. The context and the reply object are held
  // by references of their own, which the main-thread callback drops after answering.
  struct Pending {
    Window* self;
    CallEnvelope call;
    JSCContext* context;
    WebKitScriptMessageReply* reply;
    std::string answer;
  };
  auto* pending = new Pending{self,
                              std::move(*call),
                              JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                              webkit_script_message_reply_ref(message_reply),
                              {}};
  {
    // Counted before posting: if the pool thread did it, ~Window could see zero while the job was
    // still queued and let the tables go.
    std::lock_guard lock(self->calls_mu_);
    self->calls_++;
  }
  // Calls block on the node (some for hours), so they go to the process's
  // blocking pool, never the main thread.
  asio::post(base::BlockingPool(), [pending] {
    // Copied out first, because the main-thread callback deletes pending, perhaps before this
    // thread reaches the count below.
    Window* window = pending->self;
    auto outcome = window->bindings_.Invoke(pending->call.method, pending->call.args);
    pending->answer = EncodeOutcome(outcome, pending->call.id);
    // Replies go back on the main thread, where the view lives.
    g_main_context_invoke(
        nullptr,
        +[](gpointer p) -> gboolean {
          // Touches only pending, never the Window, so it does no harm if this runs after the
          // count has dropped to zero.
          auto* done = static_cast<Pending*>(p);
          JSCValue* answer = jsc_value_new_string(done->context, done->answer.c_str());
          webkit_script_message_reply_return_value(done->reply, answer);
          g_object_unref(answer);
          webkit_script_message_reply_unref(done->reply);
          g_object_unref(done->context);
          delete done;
          return G_SOURCE_REMOVE;
        },
        pending);
    // Must be the last use of the window on this thread, since at zero ~Window may finish.
    // Notifying with the lock held keeps the destructor from destroying the condition variable
    // during the notification.
    std::lock_guard lock(window->calls_mu_);
    if (--window->calls_ == 0) window->calls_idle_.notify_all();
  });
  return TRUE;
}

// Handles the bridge's own requests, those behind the page's Native object. They run directly on
// the main thread, because they use the GTK clipboard and last_drop_.
gboolean Window::onNativeCall(WebKitUserContentManager*, JSCValue* value,
                              WebKitScriptMessageReply* message_reply, gpointer data) {
  auto* self = static_cast<Window*>(data);
  gchar* text = jsc_value_to_string(value);
  auto call = ParseCall(text != nullptr ? text : "");
  g_free(text);
  if (!call) {
    reply(value, message_reply, EncodeOutcome(base::Fail(call.error()), std::nullopt));
    return TRUE;
  }
  // Stands unless a branch below matches, so a known name with the wrong number or kind of
  // arguments is reported as an unknown method too.
  base::Result<json::Raw> outcome = base::Fail(ErrUnknownMethod.With(call->method));
  if (call->method == "copyText" && call->args.size() == 1 &&
      call->args[0].kind() == json::Kind::kString) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    bool ok = clipboard != nullptr;
    if (ok) {
      const std::string& s = call->args[0].text();
      gtk_clipboard_set_text(clipboard, s.data(), static_cast<gint>(s.size()));
      // Asks for the text to be kept by the clipboard manager, so that it can outlast this
      // process.
      gtk_clipboard_store(clipboard);
    }
    outcome = json::Raw{ok ? "true" : "false"};
  } else if (call->method == "dropPaths" && call->args.size() == 1 &&
             call->args[0].kind() == json::Kind::kArray) {
    // The page's own list first (what WebKit exposed), else what GTK handed
    // over for the drop that just happened.
    std::vector<std::string> uris;
    // Entries that are not strings are skipped without an error.
    for (const json::Value& v : call->args[0].items()) {
      if (v.kind() == json::Kind::kString) uris.push_back(v.text());
    }
    if (uris.empty()) uris = self->last_drop_;
    // Cleared even when the page's list was used, so an old drop cannot be handed out as the
    // answer to a later one.
    self->last_drop_.clear();
    std::vector<std::string> paths;
    for (const std::string& uri : uris) {
      // Only files of this machine: a URI naming another host is not a path here.
      gchar* host = nullptr;
      gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
      bool local = host == nullptr || std::string_view(host) == "localhost";
      if (path != nullptr && local && g_path_is_absolute(path)) paths.emplace_back(path);
      g_free(path);
      g_free(host);
    }
    outcome = json::Raw{jsonList(paths)};
  }
  reply(value, message_reply, EncodeOutcome(outcome, call->id));
  return TRUE;
}

// Remembers the URIs GTK delivers, as the fallback for a dropPaths call whose own list is empty.
// Each delivery with URIs replaces the previous list; data of another kind leaves it unchanged.
void Window::onDragData(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint,
                        guint, gpointer p) {
  auto* self = static_cast<Window*>(p);
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return;
  self->last_drop_.clear();
  for (gchar** u = uris; *u != nullptr; ++u) self->last_drop_.emplace_back(*u);
  g_strfreev(uris);
}

// Blocks until the window is destroyed. If GTK cannot be initialised it returns ErrNoDisplay, and
// neither hook is called.
base::Status Window::Run(const WindowHooks& hooks) {
  if (!gtk_init_check(nullptr, nullptr)) return base::Fail(ErrNoDisplay);
  g_set_prgname("kestrowin");

  WebKitWebContext* web =
      options_.ephemeral ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web, kScheme, &Window::onScheme, this, nullptr);
  // Secure, so the page's content security policy and the clipboard treat it
  // as a trustworthy origin.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string bridge(kBridge);
  // The placeholder is 11 characters long. With one method "Echo" the script's loop runs over
  // ["Echo"]. The names are fixed here, so a method bound later would not appear in the page.
  bridge.replace(bridge.find("__METHODS__"), 11, jsonList(bindings_.Names()));
  const std::string allow = std::string(kOrigin) + "/*";
  // The script is injected only into top frames of pages from the own origin. Running at document
  // start, it defines App and Native before the page's scripts look for them.
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // The signals are connected before the handler names are registered, so no message can arrive
  // without a receiver. The part after "::" picks the channel, which keeps bound methods apart
  // from the bridge's own requests.
  g_signal_connect(content, "script-message-with-reply-received::ekv", G_CALLBACK(&Window::onCall),
                   this);
  g_signal_connect(content, "script-message-with-reply-received::ekvNative",
                   G_CALLBACK(&Window::onNativeCall), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ekv", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ekvNative",
                                                                         nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  // The context and the content manager can only be set while the view is being constructed, hence
  // g_object_new. The view holds its own references, so those to the settings and the manager are
  // dropped right after.
  view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                   content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  // GdkRGBA wants fractions from 0 to 1, so 255 becomes 1.0 and 51 becomes 0.2. Dividing by 255.0
  // avoids integer division.
  GdkRGBA bg{options_.background.r / 255.0, options_.background.g / 255.0,
             options_.background.b / 255.0, options_.background.a / 255.0};
  webkit_web_view_set_background_color(view_, &bg);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Window::onDecidePolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&Window::onCreate), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(&Window::onDragData), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, options_.title.c_str());
  gtk_window_set_default_size(window_, options_.width, options_.height);
  gtk_window_set_resizable(window_, TRUE);
  // One positive minimum is enough to set the hint; the other dimension then keeps its value from
  // the options.
  if (options_.min_width > 0 || options_.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = options_.min_width;
    geometry.min_height = options_.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  GtkWidget* widget = GTK_WIDGET(window_);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Runs whether the user closes the window or Quit() destroys it. The pointers are cleared so
  // that State() and the dialogs notice, and gtk_main then returns to Run.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* self = static_cast<Window*>(p);
                     self->window_ = nullptr;
                     self->view_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);

  // Called when the window exists but before the page loads, so the hook finishes before any
  // script can call a method.
  if (hooks.startup) hooks.startup(context_);
  webkit_web_view_load_uri(view_, (std::string(kOrigin) + "/" + options_.start_page).c_str());
  gtk_widget_show_all(widget);
  gtk_main();
  // The window is already gone here, but calls may still be running on the pool; they are waited
  // for only later, in ~Window.
  if (hooks.shutdown) hooks.shutdown(context_);
  g_object_unref(web);
  return base::Ok();
}

// Goes to the provider given to RunWindow, or to the GTK dialogs if that was null.
base::Result<std::string> WindowContext::OpenFile(const OpenFileRequest& request) {
  return window_->Dialogs().OpenFile(request);
}
base::Result<std::string> WindowContext::SaveFile(const SaveFileRequest& request) {
  return window_->Dialogs().SaveFile(request);
}
// From another thread this may return before the window has closed, while State() below waits for
// its answer.
void WindowContext::Quit() { window_->Quit(); }
WindowState WindowContext::State() { return window_->State(); }

// The Window lives on this stack, so its destructor runs before this returns and no bound call is
// still using the arguments afterwards. A call that blocks for a long time delays the return just
// as long.
base::Status RunWindow(const WindowOptions& options, const Assets& assets, const Bindings& bindings,
                       const WindowHooks& hooks, DialogProvider* dialogs) {
  Window window(options, assets, bindings, dialogs);
  return window.Run(hooks);
}

}  // namespace ekv::webview
