// The GTK side of the shell. Everything that touches GTK or WebKit runs on
// the thread that called Run; workers reach it only through Post. The GTK
// thread never runs a bound method, so it never waits on the console's locks.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/oneshot.h"
#include "internal/base/json_utf8.h"
#include "internal/platform/windowshell/internal.h"
#include "internal/platform/windowshell/windowshell.h"

namespace quarrix::platform::windowshell {

// Owners of GLib references: each gives its reference back when it goes.
template <auto Release>
struct Releaser {
  // Templated on the pointer type, so one deleter serves every GObject type even though
  // g_object_unref takes a gpointer. unique_ptr skips it for null.
  template <class T>
  void operator()(T* p) const {
    Release(p);
  }
};
// Adopts the reference it is given and adds none: wrap only what GLib hands over, and call
// g_object_ref first on a borrowed pointer.
template <class T>
using GObjectPtr = std::unique_ptr<T, Releaser<g_object_unref>>;
using GBytesPtr = std::unique_ptr<GBytes, Releaser<g_bytes_unref>>;
using GErrorPtr = std::unique_ptr<GError, Releaser<g_error_free>>;
using GCharPtr = std::unique_ptr<char, Releaser<g_free>>;
using MainLoopPtr = std::unique_ptr<GMainLoop, Releaser<g_main_loop_unref>>;
using UserScriptPtr = std::unique_ptr<WebKitUserScript, Releaser<webkit_user_script_unref>>;

namespace {

// Runs fn later on the GTK thread, never inline.
void Post(std::function<void()> fn) {
  GSource* src = g_idle_source_new();
  // An idle source starts at a lower priority than GTK's redraws; raised to the default, posted
  // jobs do not starve behind them. Sharing one priority, jobs run in the order they were
  // attached.
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      src,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  // Attaching is allowed from any thread and wakes the default main context. The context then
  // holds its own reference, so ours can go. The function object is deleted with the source, run
  // or not, which frees what the job captured.
  g_source_attach(src, nullptr);
  g_source_unref(src);
}

}  // namespace

// A value the worker waits for while the GTK thread produces it; the shell
// ends every one still open when it closes.
using Waiter = base::OneShot<base::Result<std::string>>;

// Paced output waits here for the page. A key's echo queues behind all of
// it, so the room is a small part of a tenth of a second of what the page
// draws. A round trip to the busy page costs more than drawing a batch, so
// several batches travel at once.
inline constexpr size_t kEventRoom = 256u << 10;
// Four batches of 48 KiB make 192 KiB, which stays below the 256 KiB room, so output can still be
// queued while all four are on their way.
inline constexpr size_t kEventBatch = 48u << 10;
inline constexpr size_t kEventBatchesInFlight = 4;

// Held by shared_ptr, because queued jobs, the stop thread and pending WebKit callbacks each keep
// the shell alive through a copy. Calls go from the page through OnMessage and Call to the pool
// and return by Post; events go from Emit through the queue to Drain and Deliver. Closing takes
// two steps: BeginQuit runs the stop hook while the loop still serves, then FinishQuit destroys
// the window and ends the loop.
class Shell : public std::enable_shared_from_this<Shell> {
 public:
  explicit Shell(Options o) : opts_(std::move(o)), events_(kEventRoom, kEventBatch, 4096, kEventBatchesInFlight) {
    // Objects bound under the same name share one method table, and a method name given twice
    // keeps the last handler. The table is not changed after construction, so lookups take no
    // lock.
    for (auto& obj : opts_.bind) {
      auto& methods = handlers_[obj.name];
      for (auto& m : obj.methods) methods[m.name] = m.handler;
    }
  }

  base::Status Run();
  void BeginQuit();
  base::Status Emit(std::string_view name, std::string payload);
  base::Result<std::string> Dialog(GtkFileChooserAction action, const std::string& title,
                                   const std::string& name);

 private:
  friend struct Callbacks;

  void Build();
  void Drain();
  void Deliver(const std::vector<EventQueue::Event>& batch);
  void OnMessage(JSCValue* value, WebKitScriptMessageReply* reply);
  void Call(JSCValue* value, WebKitScriptMessageReply* reply);
  void FinishQuit();
  // Runs fn on the GTK thread unless the shell has closed; the waiter ends
  // with ErrClosed when it closes first.
  void OnGtk(std::shared_ptr<Waiter> w, std::function<void()> fn);
  // Does nothing without a seam; callers still test opts_.seam first where building the line would
  // cost something.
  void Record(std::string line) {
    if (opts_.seam) opts_.seam->Record(std::move(line));
  }

  Options opts_;
  std::map<std::string, std::map<std::string, Handler>, std::less<>> handlers_;
  WorkerPool pool_;
  // Emit pushes from the caller's thread, while Take and Done are called on the GTK thread.
  // Batches taken but not yet run in the page are given back by Done.
  EventQueue events_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  // Guards running_ and waiters_ together, so a waiter is either refused or certain to be ended by
  // Run. It is not held while a waiter is set at close or while posted work runs.
  std::mutex mu_;
  bool running_ = false;  // the GTK loop serves
  std::set<std::shared_ptr<Waiter>> waiters_;

  // GTK thread only.
  MainLoopPtr loop_;
  GtkWidget* window_ = nullptr;    // owned by GTK's list of toplevels
  WebKitWebView* view_ = nullptr;  // owned by the window
  GObjectPtr<WebKitWebContext> web_;
  GObjectPtr<WebKitUserContentManager> content_;
  // Set once quitting starts, so that a second close request is ignored and a crashed page is not
  // loaded again.
  bool quitting_ = false;
  // True from the page's "ready" message until the next load starts or the web process ends. In
  // between pages, events stay in the queue.
  bool page_ready_ = false;
  // Runs the stop hook. Run joins it before letting go of the web objects.
  std::jthread stopper_;
};

namespace {

// Holds a weak pointer because the shell stores this context itself: a shared one would form a
// cycle and the shell would not be freed.
const base::ContextKey<std::weak_ptr<Shell>> kShellKey;

// Null both for a context that carries no shell and for one whose shell is gone. The returned
// pointer keeps the shell alive for the length of the call.
std::shared_ptr<Shell> From(const base::Context& ctx) {
  const std::weak_ptr<Shell>* w = ctx.Value(kShellKey);
  return w ? w->lock() : nullptr;
}

// Matches the whole path exactly, except that "" and "/" mean "/index.html". The result points
// into the vector, so it is valid only while that vector is unchanged.
const Asset* FindAsset(const std::vector<Asset>& assets, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const Asset& a : assets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

// Anything but a string gives an empty result, so a caller that must tell a missing value from ""
// has to check the type itself, as Call does. Reading bytes with a length keeps embedded NULs.
std::string ToString(JSCValue* v) {
  if (v == nullptr || !jsc_value_is_string(v)) return {};
  GBytesPtr bytes(jsc_value_to_string_as_bytes(v));
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  return std::string(data != nullptr ? data : "", size);
}

// A page string holding text; the reply takes its own reference.
GObjectPtr<JSCValue> StringValue(JSCContext* js, const std::string& text) {
  GBytesPtr bytes(g_bytes_new(text.data(), text.size()));
  return GObjectPtr<JSCValue>(jsc_value_new_string_from_bytes(js, bytes.get()));
}

// An index past the end gives an undefined value, not a failure; ToString then turns it into an
// empty string. Short messages therefore need no length check.
GObjectPtr<JSCValue> At(JSCValue* array, guint i) {
  return GObjectPtr<JSCValue>(jsc_value_object_get_property_at_index(array, i));
}

}  // namespace

// Plain functions for GLib's C signals, each given the shell as a raw pointer. That is enough
// because the free function Run holds the shell while the loop dispatches them.
struct Callbacks {
  static void Scheme(WebKitURISchemeRequest* req, gpointer p) {
    auto* shell = static_cast<Shell*>(p);
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    const Asset* asset = nullptr;
    // A URL of this scheme that is not an application URL is answered like a missing file, without
    // looking at the assets.
    if (uri != nullptr && IsAppURL(uri)) {
      asset = FindAsset(shell->opts_.assets, webkit_uri_scheme_request_get_path(req));
    }
    if (asset == nullptr) {
      GErrorPtr err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
      webkit_uri_scheme_request_finish_error(req, err.get());
      return;
    }
    // The assets live for the whole process; no copy is needed.
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
        asset->data.data(), gssize(asset->data.size()), nullptr));
    GObjectPtr<WebKitURISchemeResponse> resp(
        webkit_uri_scheme_response_new(stream.get(), gint64(asset->data.size())));
    std::string mime(asset->mime);
    webkit_uri_scheme_response_set_content_type(resp.get(), mime.c_str());
    webkit_uri_scheme_response_set_status(resp.get(), 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string policy(kContentPolicy);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // Headers given here replace the response's own: without its type a
    // nosniff stylesheet is dropped.
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    // The response takes over the headers, so they are not freed here; the stream and the response
    // are released by their owners.
    webkit_uri_scheme_response_set_http_headers(resp.get(), headers);
    webkit_uri_scheme_request_finish_with_response(req, resp.get());
  }

  static gboolean Message(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer p) {
    static_cast<Shell*>(p)->OnMessage(value, reply);
    // Claims the message even when no answer exists yet: Call keeps a reference to the reply and
    // answers later.
    return TRUE;
  }

  static gboolean Policy(WebKitWebView*, WebKitPolicyDecision* decision,
                         WebKitPolicyDecisionType type, gpointer) {
    // Keeps the view on the application's pages: other navigations are ignored and new windows
    // refused. Further decision types return FALSE and get WebKit's own handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* req = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(req);
      if (uri != nullptr && IsAppURL(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static gboolean ContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                              gpointer p) {
    return static_cast<Shell*>(p)->opts_.disable_context_menu ? TRUE : FALSE;
  }

  static void Terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer p) {
    auto* shell = static_cast<Shell*>(p);
    // Cleared before the reload, so a Drain in between leaves the events queued for the new page,
    // which must report ready first.
    shell->page_ready_ = false;
    if (shell->quitting_) return;
    // A crashed page comes back; its bridge starts afresh.
    std::string start(kStartURL);
    webkit_web_view_load_uri(view, start.c_str());
  }

  static void LoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
    // The page being replaced was ready, the one coming is not: events sent now could be lost
    // between them.
    if (event == WEBKIT_LOAD_STARTED) static_cast<Shell*>(p)->page_ready_ = false;
  }

  static gboolean Delete(GtkWidget*, GdkEvent*, gpointer p) {
    static_cast<Shell*>(p)->BeginQuit();
    return TRUE;  // the window goes when the stop hook has run
  }
};

// Sets up what a page depends on first: storage, the scheme handler, then the bridge script. The
// view is made with them and put in the window. Nothing is loaded here; Run does that afterwards.
void Shell::Build() {
  GObjectPtr<WebKitWebsiteDataManager> data;
  // Without a storage directory the page's data lives in memory and ends with the process.
  if (opts_.storage_dir.empty()) {
    data.reset(webkit_website_data_manager_new_ephemeral());
  } else {
    std::string cache = opts_.storage_dir + "/cache";
    data.reset(webkit_website_data_manager_new("base-data-directory", opts_.storage_dir.c_str(),
                                               "base-cache-directory", cache.c_str(), nullptr));
  }
  web_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(web_.get(), scheme.c_str(), Callbacks::Scheme, this,
                                         nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_.get());
  webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());

  content_.reset(webkit_user_content_manager_new());
  // The name registered here and the detail after "::" in the signal below must be the same, or
  // messages from the page reach no handler.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), "quarrix",
                                                                         nullptr);
  g_signal_connect(content_.get(), "script-message-with-reply-received::quarrix",
                   G_CALLBACK(Callbacks::Message), this);
  std::string script = BridgeScript(opts_.bind);
  // The bridge goes only into the top frame of pages matching this pattern, before their own
  // scripts run. The list ends with a null pointer.
  std::string allow = std::string(kScheme) + "://" + std::string(kHost) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  UserScriptPtr us(webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list,
                                          nullptr));
  webkit_user_content_manager_add_script(content_.get(), us.get());

  // The context and the content manager can be set only at construction, so the view is built with
  // g_object_new.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_.get(),
                                       "user-content-manager", content_.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Turns channels of 0 to 255 into GDK's 0.0 to 1.0: 51 becomes 0.2 and 255 becomes 1.0. The
  // divisor is a double, which avoids integer division.
  GdkRGBA bg{opts_.background.r / 255.0, opts_.background.g / 255.0, opts_.background.b / 255.0,
             opts_.background.a / 255.0};
  webkit_web_view_set_background_color(view_, &bg);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(Callbacks::Policy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(Callbacks::ContextMenu), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(Callbacks::Terminated), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(Callbacks::LoadChanged), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), opts_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), opts_.width, opts_.height);
  if (opts_.min_width > 0 || opts_.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = opts_.min_width;
    hints.min_height = opts_.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(Callbacks::Delete), this);
  gtk_widget_show_all(window_);
}

// Blocks until the window has closed and the stop hook has returned. Everything after the loop is
// teardown, and its order matters: end the waits, stop the workers, join the stop thread, empty
// the main context, release the web objects.
base::Status Shell::Run() {
  auto [c, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = c.WithValue(kShellKey, std::weak_ptr<Shell>(weak_from_this()));
  cancel_ = cancel;
  {
    std::lock_guard lock(mu_);
    // Set before the startup hook, so a worker it starts can already ask for a dialog; the request
    // waits in the main context until the loop runs.
    running_ = true;
  }
  // Before the page loads, so no bound call can come first.
  if (opts_.on_startup) opts_.on_startup(ctx_);

  Build();
  if (opts_.seam) {
    // Seam jobs still queued when the window goes are dropped unrun.
    opts_.seam->Attach(
        [self = shared_from_this()](std::function<void()> fn) {
          Post([self, fn = std::move(fn)] {
            if (self->view_ != nullptr) fn();
          });
        },
        view_, window_);
  }
  std::string start(kStartURL);
  webkit_web_view_load_uri(view_, start.c_str());
  loop_.reset(g_main_loop_new(nullptr, FALSE));
  g_main_loop_run(loop_.get());
  quitting_ = true;

  // The loop has ended: nothing more reaches GTK, and every wait ends.
  std::set<std::shared_ptr<Waiter>> waiters;
  {
    // The set is swapped out under the lock and ended outside it, because a woken Dialog takes the
    // same lock to remove its waiter. A later OnGtk sees running_ false and registers nothing.
    std::lock_guard lock(mu_);
    running_ = false;
    waiters.swap(waiters_);
  }
  // Must come before the pool stops: a worker blocked in Dialog gets out of its handler only when
  // its wait ends. A waiter that already has its answer keeps it.
  for (auto& w : waiters) w->Set(ErrClosed);
  events_.Close();
  pool_.Stop();
  if (stopper_.joinable()) stopper_.join();
  // Replies and drains posted meanwhile find the shell closed; let them go.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // Released here on the GTK thread, not left to the destructor, which runs on whichever thread
  // drops the last shared_ptr. The main context was emptied first because queued replies still
  // hold JavaScript contexts.
  loop_.reset();
  content_.reset();
  web_.reset();
  return base::Ok();
}

// GTK thread only; Quit gets here through Post. Repeated calls, and calls while no loop exists, do
// nothing.
void Shell::BeginQuit() {
  if (quitting_ || loop_ == nullptr) return;
  quitting_ = true;
  // The stop hook may wait for calls that still need the window (a dialog,
  // events), so it runs off this thread while the loop goes on serving.
  stopper_ = std::jthread([self = shared_from_this()] {
    // The context is still live during the hook; FinishQuit cancels it afterwards. The hook must
    // return for the window to close.
    if (self->opts_.on_shutdown) self->opts_.on_shutdown(self->ctx_);
    Post([self] { self->FinishQuit(); });
  });
}

// Runs inside the loop once the stop hook is done. Refusing new work comes before destroying the
// window; jobs already queued then find view_ null and do not touch GTK.
void Shell::FinishQuit() {
  cancel_();
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  // Open prompts and dialogs go with the window and answer as cancelled.
  {
    // The list holds no references: each dialog is held while they go.
    std::vector<GObjectPtr<GtkWidget>> dialogs;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
      if (GTK_IS_DIALOG(l->data)) dialogs.emplace_back(GTK_WIDGET(g_object_ref(l->data)));
    }
    g_list_free(all);
    // Destroying a dialog fires its "destroy" handler, which answers the wait with an empty path.
    // Done before the loop ends, so these callers see a cancelled dialog and not ErrClosed.
    for (const auto& d : dialogs) gtk_widget_destroy(d.get());
  }
  gtk_widget_destroy(window_);
  window_ = nullptr;
  view_ = nullptr;
  if (opts_.seam) opts_.seam->Detach();
  // Only marks the loop as finished: g_main_loop_run returns to Run after this callback has ended.
  g_main_loop_quit(loop_.get());
}

void Shell::OnGtk(std::shared_ptr<Waiter> w, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // The test and the insert share one lock. Were they apart, Run could empty the set between
    // them and leave this waiter without an end.
    if (!running_) {
      w->Set(ErrClosed);
      return;
    }
    waiters_.insert(w);
  }
  Post([self = shared_from_this(), w, fn = std::move(fn)] {
    // The window may have gone between the posting and now, so the state is looked at again on the
    // GTK thread.
    if (self->view_ == nullptr) {
      w->Set(ErrClosed);
    } else {
      fn();
    }
    std::lock_guard lock(self->mu_);
    // A job that answered at once is finished here. An open dialog has no answer yet and must stay
    // listed, so that Run can end it.
    if (w->IsSet()) self->waiters_.erase(w);
  });
}

// Checks before queueing, since Deliver later pastes the payload unquoted into recorded lines.
// Success means the event was queued, not that the page has seen it.
base::Status Shell::Emit(std::string_view name, std::string payload) {
  // The page reads only UTF-8: anything else would reach it changed.
  if (!base::ValidUTF8(name) || !base::ValidUTF8(payload)) {
    return base::Errorf("event %q: not valid UTF-8", name);
  }
  if (!IsJSONValue(payload)) return base::Errorf("event %q: payload is not JSON", name);
  base::Result<bool> wake = events_.Push(name, std::move(payload));
  if (!wake) return wake.error();
  // Push tells whether a Drain is needed, so a burst of events need not post one job each.
  if (*wake) Post([self = shared_from_this()] { self->Drain(); });
  return base::Ok();
}

// Sends batches until Take has none to give. Called after a wake from Emit, when the page reports
// ready and when a batch is done. If the page is not ready it returns without taking anything, and
// the events keep their place.
void Shell::Drain() {
  if (!page_ready_ || view_ == nullptr) return;
  for (;;) {
    std::vector<EventQueue::Event> batch = events_.Take();
    if (batch.empty()) return;
    Deliver(batch);
  }
}

void Shell::Deliver(const std::vector<EventQueue::Event>& batch) {
  if (opts_.seam) {
    for (const auto& e : batch) {
      std::string line = "{\"event\":";
      base::AppendJSONString(line, e.name);
      line += ",\"payload\":" + e.payload + "}";
      Record(std::move(line));
    }
  }
  std::string script = DeliveryScript(batch);
  // Finishes once a promise the page returns has settled.
  webkit_web_view_call_async_javascript_function(
      view_, script.data(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* self = static_cast<std::shared_ptr<Shell>*>(p);
        GError* err = nullptr;
        GObjectPtr<JSCValue> ran(webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(src), res, &err));
        if (err != nullptr) g_error_free(err);
        // Run or lost with the page: either way the bytes are free again.
        if ((*self)->events_.Done()) (*self)->Drain();
        delete self;
      },
      new std::shared_ptr<Shell>(shared_from_this()));
}

// Takes arrays whose first item names the kind, such as ["ready"] or ["open", url]. Each path
// answers the reply once, here or later through Call. Anything that is not an array leaves kind
// empty and is refused at the end.
void Shell::OnMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Judged by the page the view shows now; once the window is gone there is no URL and the message
  // is refused.
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  std::string kind;
  if (value != nullptr && jsc_value_is_array(value)) kind = ToString(At(value, 0).get());
  if (uri == nullptr || !IsAppURL(uri)) {
    webkit_script_message_reply_return_error_message(reply, "refused: not the application page");
    return;
  }
  JSCContext* js = jsc_value_get_context(value);
  auto answer = [&](std::string text) {
    webkit_script_message_reply_return_value(reply, StringValue(js, text).get());
  };
  if (kind == "ready") {
    // Set before Drain, which would otherwise return at once. Events queued during startup or a
    // reload go out from here.
    page_ready_ = true;
    if (opts_.seam) opts_.seam->Ready();
    answer("null");
    Drain();
    return;
  }
  if (kind == "open") {
    std::string url = ToString(At(value, 1).get());
    if (opts_.seam) {
      std::string line = "{\"open\":";
      base::AppendJSONString(line, url);
      Record(line + "}");
    }
    // A URL that fails the test is not opened, and the page gets "null" all the same. A failure to
    // open one is not reported either.
    if (IsBrowserURL(url)) {
      if (opts_.open_url) {
        base::IgnoreError(opts_.open_url(url));
      } else {
        g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr);
      }
    }
    answer("null");
    return;
  }
  if (kind == "call") {
    Call(value, reply);
    return;
  }
  webkit_script_message_reply_return_error_message(reply, "unknown bridge message");
}

// Reads ["call", object, method, args], where args is JSON text in a string. Checks run here on
// the GTK thread, the handler on a pool thread, and the answer goes back through Post. Refusals
// take the same way back, so all answers are recorded and sent by one piece of code.
void Shell::Call(JSCValue* value, WebKitScriptMessageReply* reply) {
  std::string object = ToString(At(value, 1).get()), method = ToString(At(value, 2).get());
  GObjectPtr<JSCValue> a = At(value, 3);
  // Remembered apart from the text, since ToString gives "" both for an empty string and for a
  // value that is no string.
  bool args_ok = jsc_value_is_string(a.get());
  std::string args = args_ok ? ToString(a.get()) : std::string();
  a.reset();
  JSCContext* js = jsc_value_get_context(value);

  // A copy, so it can be moved into the job. It stays empty when the object or the method is not
  // found, which the test below reads as unknown.
  Handler handler;
  std::string refused;
  if (auto obj = handlers_.find(object); obj != handlers_.end()) {
    if (auto h = obj->second.find(method); h != obj->second.end()) handler = h->second;
  }
  if (!handler) {
    refused = "unknown method " + object + "." + method;
  } else if (!args_ok) {
    refused = "arguments must be a JSON array";
  } else if (args.size() > kMaxCallBytes) {
    refused = base::Sprintf("call of %s.%s too large: %d bytes", object.c_str(), method.c_str(),
                            int64_t(args.size()));
  }
  std::string name = object + "." + method;
  if (opts_.seam) {
    std::string line = "{\"call\":";
    base::AppendJSONString(line, name);
    line += ",\"args\":";
    // The text goes in as raw JSON; arguments refused for their type or size are recorded as null.
    // Exactly kMaxCallBytes is still accepted.
    line += args_ok && args.size() <= kMaxCallBytes ? args : std::string("null");
    Record(line + "}");
  }
  // The handler answers after the signal has returned, so both objects need a reference of their
  // own. The posted job gives them back, and copying deliver adds none: it must be called exactly
  // once per call.
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  auto deliver = [self = shared_from_this(), reply, js, name](std::string text) {
    Post([self, reply, js, name, text = std::move(text)] {
      if (self->opts_.seam) {
        std::string line = "{\"answer\":";
        base::AppendJSONString(line, name);
        // Joins two objects by dropping the reply's opening brace: for "a.b" and {"x":1} the line
        // is {"answer":"a.b","x":1}. The reply must therefore be an object with at least one
        // member.
        self->Record(line + "," + text.substr(1));
      }
      webkit_script_message_reply_return_value(reply, StringValue(js, text).get());
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  if (!refused.empty()) {
    deliver(ErrorReply(refused));
    return;
  }
  // The handler and arguments move into the job, but deliver is copied, because it is needed below
  // when the pool takes no more.
  const bool queued =
      pool_.Submit([handler = std::move(handler), args = std::move(args), deliver]() mutable {
        base::Result<std::string> r = std::string("null");
        try {
          r = handler(args);
        } catch (const std::exception& e) {
          // An exception becomes an error reply: the page gets its answer and the exception does
          // not leave the worker's job.
          r = base::Errorf("%s", e.what());
        }
        deliver(r ? ResultReply(*r) : ErrorReply(r.error().Message()));
      });
  // Every call is answered, also one the shell has no room for.
  if (!queued) deliver(ErrorReply("call of " + name + " refused: too many calls waiting"));
}

// Blocks the calling thread until the dialog is answered, so it must not be called on the GTK
// thread, which has to show it. Gives the chosen path, an empty string when cancelled, or
// ErrClosed.
base::Result<std::string> Shell::Dialog(GtkFileChooserAction action, const std::string& title,
                                        const std::string& name) {
  auto w = std::make_shared<Waiter>();
  // Everything is captured by value: Run can end the wait while this job is still queued, and
  // Dialog's arguments are gone by the time it is dispatched.
  OnGtk(w, [self = shared_from_this(), w, action, title, name] {
    const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE            ? "_Save"
                         : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select"
                                                                           : "_Open";
    GtkWidget* d =
        gtk_file_chooser_dialog_new(title.c_str(), GTK_WINDOW(self->window_), action, "_Cancel",
                                    GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
      if (!name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), name.c_str());
    }
    // One heap copy serves both handlers. Only the "destroy" connection frees it, so it is
    // released once, whichever way the dialog ends.
    auto* keep = new std::shared_ptr<Waiter>(w);
    g_signal_connect_data(
        d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer p) {
          // Copied out first, because destroying the dialog below frees the one behind p.
          std::shared_ptr<Waiter> waiter = *static_cast<std::shared_ptr<Waiter>*>(p);
          std::string path;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (GCharPtr f{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))}) path = f.get();
          }
          // Must come before the destroy, whose handler sets an empty path: the first value set is
          // the one that counts.
          waiter->Set(path);
          gtk_widget_destroy(GTK_WIDGET(dialog));
        }),
        keep, nullptr, GConnectFlags(0));
    // Closed with the window: the owner chose nothing.
    g_signal_connect_data(
        d, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
          (*static_cast<std::shared_ptr<Waiter>*>(p))->Set(std::string());
        }),
        keep, +[](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Waiter>*>(p); },
        GConnectFlags(0));
    gtk_widget_show_all(d);
    if (self->opts_.seam) {
      self->opts_.seam->DialogOpened(d, title);
      g_signal_connect(d, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer p) {
                         static_cast<Seam*>(p)->DialogClosed(widget);
                       }),
                       self->opts_.seam.get());
    }
  });
  base::Result<std::string> r = w->Wait();
  std::lock_guard lock(mu_);
  // Needed because OnGtk's job leaves an unanswered waiter in the set. If Run has already taken it
  // out, this does nothing.
  waiters_.erase(w);
  return r;
}

// The public face.

base::Status Run(Options options) {
  // GTK is initialised once per process; a later Run reuses the result, also when it was a
  // failure.
  static bool initialised = gtk_init_check(nullptr, nullptr);
  if (!initialised) return base::Error("window shell: cannot open the display");
  auto shell = std::make_shared<Shell>(std::move(options));
  return shell->Run();
}

// Turns false when the shell is freed, even if the context itself is still in use.
bool CarriesEvents(const base::Context& ctx) { return From(ctx) != nullptr; }

// ErrClosed covers both a context without a shell and one whose shell has been freed.
base::Status EventsEmit(const base::Context& ctx, std::string_view name, std::string payload) {
  auto shell = From(ctx);
  if (!shell) return ErrClosed;
  return shell->Emit(name, std::move(payload));
}

base::Result<std::string> OpenFileDialog(const base::Context& ctx, const std::string& title) {
  auto shell = From(ctx);
  if (!shell) return ErrClosed;
  return shell->Dialog(GTK_FILE_CHOOSER_ACTION_OPEN, title, "");
}

base::Result<std::string> SaveFileDialog(const base::Context& ctx, const std::string& title,
                                         const std::string& default_name) {
  auto shell = From(ctx);
  if (!shell) return ErrClosed;
  return shell->Dialog(GTK_FILE_CHOOSER_ACTION_SAVE, title, default_name);
}

base::Result<std::string> DirectoryDialog(const base::Context& ctx, const std::string& title) {
  auto shell = From(ctx);
  if (!shell) return ErrClosed;
  return shell->Dialog(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, "");
}

// Returns at once; the close starts later on the GTK thread, where BeginQuit's state belongs.
// Without a shell it does nothing.
void Quit(const base::Context& ctx) {
  auto shell = From(ctx);
  if (!shell) return;
  Post([shell] { shell->BeginQuit(); });
}

}  // namespace quarrix::platform::windowshell
