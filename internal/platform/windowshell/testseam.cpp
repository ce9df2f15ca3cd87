/*
 * Lets a test drive a running window from another thread and see what passed through it. The shell
 * attaches a post function with its view and window, then reports readiness, dialogs and traffic,
 * which are kept under one mutex. Test calls post work to the GTK thread through that function,
 * and those that need a result block until it comes or the shell detaches. They must not run on
 * the GTK thread, which has to do the work they wait for.
 */
#include "internal/platform/windowshell/testseam.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "internal/base/json.h"
#include "internal/base/oneshot.h"

namespace quarrix::platform::windowshell {

void TestSeam::Attach(std::function<void(std::function<void()>)> post, void* view, void* window) {
  std::lock_guard lock(mu_);
  post_ = std::move(post);
  view_ = view;
  window_ = window;
  detached_ = false;
}

// Wakes every waiter so that it can see the closed state. Clearing post_ also drops the shell
// reference it captured; the shell owns this seam, so keeping it would hold both alive in a cycle.
void TestSeam::Detach() {
  std::lock_guard lock(mu_);
  detached_ = true;
  post_ = nullptr;
  cv_.notify_all();
}

void TestSeam::Record(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

void TestSeam::Ready() {
  std::lock_guard lock(mu_);
  ready_++;
  cv_.notify_all();
}

// Counts all ready messages so far, not new ones: after one reload of the first page, wait for 2.
// False means the shell detached before the count was reached.
bool TestSeam::WaitReady(int count) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ready_ >= count || detached_; });
  return ready_ >= count;
}

std::vector<std::string> TestSeam::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

namespace {

using SeamWait = base::OneShot<base::Result<std::string>>;

// Held by a seam job: a job dropped unrun answers ErrClosed.
struct SeamAnswer {
  // Shared by the job and its callbacks. When the last copy goes, the destructor's ErrClosed
  // counts only if no answer was set before.
  std::shared_ptr<SeamWait> w;
  ~SeamAnswer() {
    if (w) w->Set(ErrClosed);
  }
};

}  // namespace

// Runs body as an async function in the page and gives its result as JSON text, or the script's
// error. An undefined result gives "null".
base::Result<std::string> TestSeam::Eval(const std::string& body) {
  auto w = std::make_shared<SeamWait>();
  auto answer = std::make_shared<SeamAnswer>();
  answer->w = w;
  std::function<void(base::Result<std::string>)> finish = [answer](base::Result<std::string> v) {
    answer->w->Set(std::move(v));
  };
  {
    std::lock_guard lock(mu_);
    if (detached_ || !post_) return ErrClosed;
    void* view = view_;
    // Posting with the lock held cannot deadlock, as the post function only queues. The shell
    // skips the job once its view is gone, so the raw view pointer is not used after that.
    post_([view, body, finish] {
      struct Done {
        std::function<void(base::Result<std::string>)> finish;
      };
      webkit_web_view_call_async_javascript_function(
          WEBKIT_WEB_VIEW(view), body.c_str(), gssize(body.size()), nullptr, nullptr, nullptr,
          nullptr,
          [](GObject* src, GAsyncResult* res, gpointer p) {
            std::unique_ptr<Done> d(static_cast<Done*>(p));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(src), res, &err);
            // No value means the script threw or the page was lost; the message is copied before
            // the error holding it is freed.
            if (v == nullptr) {
              std::string msg = err != nullptr ? err->message : "script failed";
              if (err != nullptr) g_error_free(err);
              d->finish(base::Error(msg));
              return;
            }
            std::string json = "null";
            if (!jsc_value_is_undefined(v)) {
              char* text = jsc_value_to_json(v, 0);
              // A value with no JSON form, such as a function, gives no text, and "null" stays.
              if (text != nullptr) {
                json = text;
                g_free(text);
              }
            }
            g_object_unref(v);
            d->finish(json);
          },
          new Done{finish});
    });
  }
  // Both local references must go before the wait. Otherwise a job dropped unrun would not destroy
  // the last SeamAnswer, and Wait would have no end.
  finish = nullptr;
  answer.reset();
  return w->Wait();
}

base::Status TestSeam::Screenshot(const std::string& png_path) {
  auto w = std::make_shared<SeamWait>();
  {
    std::lock_guard lock(mu_);
    if (detached_ || !post_) return ErrClosed;
    void* view = view_;
    // Made inside this block, so the local reference is gone before the wait below, for the same
    // reason as in Eval.
    auto answer = std::make_shared<SeamAnswer>();
    answer->w = w;
    struct Shot {
      std::shared_ptr<SeamAnswer> answer;
      std::string path;
    };
    post_([view, shot = Shot{answer, png_path}] {
      webkit_web_view_get_snapshot(
          WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
          nullptr,
          [](GObject* src, GAsyncResult* res, gpointer p) {
            std::unique_ptr<Shot> s(static_cast<Shot*>(p));
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
            base::Result<std::string> r = std::string();
            // The null test comes first, as there may be no surface to write. Both failures give
            // the same error.
            if (surface == nullptr ||
                cairo_surface_write_to_png(surface, s->path.c_str()) != CAIRO_STATUS_SUCCESS) {
              r = base::Error("screenshot failed");
            }
            if (surface != nullptr) cairo_surface_destroy(surface);
            s->answer->w->Set(r);
          },
          new Shot(shot));
    });
  }
  base::Result<std::string> r = w->Wait();
  if (!r) return r.error();
  return base::Ok();
}

// Returns before the process has ended. The shell then loads the start page again, which WaitReady
// sees as one more ready.
void TestSeam::KillWebProcess() {
  std::lock_guard lock(mu_);
  if (detached_ || !post_) return;
  void* view = view_;
  post_([view] { webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view)); });
}

// Sends the window a delete event, so the close takes the same path as one by the user, stop hook
// included.
void TestSeam::Close() {
  std::lock_guard lock(mu_);
  if (detached_ || !post_) return;
  void* window = window_;
  post_([window] {
    GdkEvent* ev = gdk_event_new(GDK_DELETE);
    // gdk_event_free gives back a reference to the window, so the event needs one of its own.
    ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
    ev->any.send_event = TRUE;
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  });
}

void TestSeam::DialogOpened(void* dialog, std::string title) {
  std::string line = "{\"dialog\":";
  base::AppendJSONString(line, title);
  std::lock_guard lock(mu_);
  lines_.push_back(line + "}");
  dialogs_.emplace_back(dialog, std::move(title));
  cv_.notify_all();
}

// Called as the dialog is destroyed. Afterwards its address may be reused, so it must not stay in
// the list.
void TestSeam::DialogClosed(void* dialog) {
  std::lock_guard lock(mu_);
  std::erase_if(dialogs_, [&](const auto& d) { return d.first == dialog; });
}

// Gives the title of the dialog that has been open longest and leaves it open.
base::Result<std::string> TestSeam::WaitDialog() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !dialogs_.empty() || detached_; });
  if (detached_) return ErrClosed;
  return dialogs_.front().second;
}

// Answers the oldest open dialog, waiting for one if needed; an empty path cancels it. Returns the
// title once the answer is queued, not when the dialog has closed.
base::Result<std::string> TestSeam::AnswerDialog(const std::string& path) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !dialogs_.empty() || detached_; });
  if (detached_ || !post_) return ErrClosed;
  auto [dialog, title] = dialogs_.front();
  // Runs on the GTK thread while the dialog is still open: it is destroyed
  // only there, and DialogClosed would have taken it off the list.
  post_([this, dialog, path] {
    {
      std::lock_guard l(mu_);
      // The dialog may have closed since the job was posted. Only addresses are compared here; the
      // pointer is not followed until it is found in the list.
      if (std::none_of(dialogs_.begin(), dialogs_.end(),
                       [&](const auto& d) { return d.first == dialog; })) {
        return;
      }
    }
    // The lock is released by now, and has to be: a response destroys the dialog, which calls
    // DialogClosed, and that takes the same mutex.
    GtkDialog* d = GTK_DIALOG(dialog);
    if (path.empty()) {
      gtk_dialog_response(d, GTK_RESPONSE_CANCEL);
      return;
    }
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
    if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
      // A name not yet on disk is typed, not selected.
      gchar* folder = g_path_get_dirname(path.c_str());
      gchar* name = g_path_get_basename(path.c_str());
      gtk_file_chooser_set_current_folder(chooser, folder);
      gtk_file_chooser_set_current_name(chooser, name);
      g_free(folder);
      g_free(name);
    } else {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    }
    // The chooser takes the path once it has read the folder: until then it
    // would answer another file or none. Accepted when it names the path,
    // looking every 10 ms for at most 10 s.
    struct Pending {
      TestSeam* seam;
      void* dialog;
      std::string path;
      int tries = 1000;
    };
    g_timeout_add(
        10,
        [](gpointer p) -> gboolean {
          auto* w = static_cast<Pending*>(p);
          {
            std::lock_guard l(w->seam->mu_);
            // Looked up again on each tick, since the dialog can close between two of them.
            if (std::none_of(w->seam->dialogs_.begin(), w->seam->dialogs_.end(),
                             [&](const auto& open) { return open.first == w->dialog; })) {
              delete w;
              return G_SOURCE_REMOVE;
            }
          }
          gchar* now = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(w->dialog));
          bool named = now != nullptr && w->path == now;
          g_free(now);
          // The count starts at 1000: 999 failed looks keep the timer, and after the last one the
          // accept is sent whatever the chooser names.
          if (!named && --w->tries > 0) return G_SOURCE_CONTINUE;
          gtk_dialog_response(GTK_DIALOG(w->dialog), GTK_RESPONSE_ACCEPT);
          delete w;
          return G_SOURCE_REMOVE;
        },
        new Pending{this, dialog, path});
  });
  return title;
}

namespace {

TreeMemory Memory(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/smaps_rollup");
  std::string line, key;
  TreeMemory m;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    size_t kb = 0;
    // Skips lines whose second field is not a number, such as the address range at the top. Sizes
    // are in kB: 2048 becomes 2097152 bytes. A file that cannot be opened changes nothing in m.
    if (!(in >> key >> kb)) continue;
    if (key == "Pss:") m.pss = kb * 1024;
    if (key == "Rss:") m.rss = kb * 1024;
  }
  return m;
}

}  // namespace

// Adds up this process and its direct children.
TreeMemory ProcessTreeMemory() {
  std::string self = std::to_string(getpid());
  TreeMemory sum = Memory(self);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f("/proc/" + pid + "/stat");
    std::string stat;
    std::getline(f, stat);
    // The command name stands in parentheses and may itself hold spaces or ')', so the fields are
    // read after the last one: "42 (a) b) S 7" gives state S and parent 7. A process that has
    // ended gives no text and is skipped.
    auto close = stat.rfind(')');
    // The virtual display server is left out of the sum.
    if (close == std::string::npos || stat.find("(Xvfb)") != std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != self) continue;
    TreeMemory m = Memory(pid);
    // Pss splits a shared page among the processes that map it, while Rss counts it whole in each,
    // so the Rss sum can be much larger.
    sum.pss += m.pss;
    sum.rss += m.rss;
  }
  return sum;
}

}  // namespace quarrix::platform::windowshell
