// The owner prompt: a modal GTK dialog on the main loop. Every GTK call runs
// on the main loop's thread; the password check runs on a worker so the
// window keeps drawing while PAM takes its time.
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "internal/platform/localauth/localauth.h"

namespace quarrix::platform::localauth {
namespace {

struct State {
  PamOptions options;
  std::mutex mu;
  std::function<void(bool)> reply;  // taken by the first answer
  bool closed = false;              // invalidated or answered: no new check starts
  // A PAM check has started. It runs on a thread of its own that holds what
  // it uses, since a PAM stack may take as long as it likes: nobody waits for
  // it beyond the answer, which it gives only if nobody answered first.
  bool checking = false;
  GtkWidget* dialog = nullptr;      // main loop only
  GtkWidget* entry = nullptr;       // main loop only

  // Replies once; later answers are dropped.
  void Answer(bool ok) {
    std::function<void(bool)> r;
    {
      std::lock_guard lock(mu);
      closed = true;
      r = std::move(reply);
      reply = nullptr;
    }
    if (r) r(ok);
  }
};

using StatePtr = std::shared_ptr<State>;

// Runs fn(st) on the main loop's thread; st stays alive until it has run or
// the main context is dropped.
template <class F>
void OnMainLoop(StatePtr st, F fn) {
  struct Call {
    StatePtr st;
    F fn;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Call*>(p);
        c->fn(*c->st, c->st);
        return G_SOURCE_REMOVE;
      },
      new Call{std::move(st), std::move(fn)}, [](gpointer p) { delete static_cast<Call*>(p); });
}

void CloseDialog(State& st) {
  if (st.dialog == nullptr) return;
  GtkWidget* d = st.dialog;
  st.dialog = nullptr;
  st.entry = nullptr;
  gtk_widget_destroy(d);
}

// The visible window the prompt belongs to, if any.
GtkWindow* ParentWindow() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* parent = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) &&
        gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL && !gtk_window_get_modal(w)) {
      parent = w;
      break;
    }
  }
  g_list_free(all);
  return parent;
}

void StartCheck(State& st, const StatePtr& keep) {
  const char* text = gtk_entry_get_text(GTK_ENTRY(st.entry));
  base::SecretBytes password(
      base::ByteView(reinterpret_cast<const uint8_t*>(text), std::strlen(text)));
  // GTK keeps its own copy of the text; overwrite it now.
  gtk_entry_set_text(GTK_ENTRY(st.entry), "");
  gtk_widget_set_sensitive(st.dialog, FALSE);
  std::lock_guard lock(st.mu);
  if (st.closed || st.checking) return;
  st.checking = true;
  std::thread([keep, pw = std::move(password)] {
    bool ok = CheckPassword(keep->options, pw);
    keep->Answer(ok);
    OnMainLoop(keep, [](State& s, const StatePtr&) { CloseDialog(s); });
  }).detach();
}

void ShowPrompt(State& st, const StatePtr& keep, const std::string& reason) {
  {
    std::lock_guard lock(st.mu);
    if (st.closed) return;
  }
  GtkWidget* dialog =
      gtk_dialog_new_with_buttons("Sorvane", ParentWindow(), GTK_DIALOG_MODAL, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Unlock", GTK_RESPONSE_OK, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_box_set_spacing(GTK_BOX(box), 8);
  GtkWidget* label = gtk_label_new(reason.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_widget_set_name(entry, "quarrix-password");
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  st.dialog = dialog;
  st.entry = entry;

  auto* holder = new StatePtr(keep);
  g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer p) {
                          // A copy: closing the dialog frees the holder.
                          StatePtr s = *static_cast<StatePtr*>(p);
                          if (s->dialog == nullptr) return;
                          if (response == GTK_RESPONSE_OK) {
                            StartCheck(*s, s);
                            return;
                          }
                          CloseDialog(*s);
                          s->Answer(false);
                        }),
                        holder, nullptr, GConnectFlags(0));
  // However the dialog goes (the window closing included), the owner was not
  // authenticated unless a check already answered; a check still running
  // is not waited for.
  g_signal_connect_data(
      dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
        StatePtr s = *static_cast<StatePtr*>(p);
        s->dialog = nullptr;
        s->entry = nullptr;
        s->Answer(false);
      }),
      holder, +[](gpointer p, GClosure*) { delete static_cast<StatePtr*>(p); }, GConnectFlags(0));
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

bool ServiceExists(const PamOptions& o) {
  std::string dir = o.confdir.empty() ? "/etc/pam.d" : o.confdir;
  struct stat sb {};
  return stat((dir + "/" + o.service).c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

class SystemContext final : public Context {
 public:
  explicit SystemContext(PamOptions options) : st_(std::make_shared<State>()) {
    st_->options = std::move(options);
  }
  ~SystemContext() override { Invalidate(); }

  bool CanEvaluate() override {
    return gdk_display_get_default() != nullptr && ServiceExists(st_->options);
  }

  void Evaluate(std::string reason, std::function<void(bool)> reply) override {
    {
      std::unique_lock lock(st_->mu);
      if (st_->closed || st_->reply) {
        lock.unlock();
        reply(false);
        return;
      }
      st_->reply = std::move(reply);
    }
    OnMainLoop(st_, [reason = std::move(reason)](State& s, const StatePtr& keep) {
      ShowPrompt(s, keep, reason);
    });
  }

  void Invalidate() override {
    st_->Answer(false);
    OnMainLoop(st_, [](State& s, const StatePtr&) { CloseDialog(s); });
  }

 private:
  StatePtr st_;
};

}  // namespace

std::unique_ptr<Context> NewSystemContext(PamOptions options) {
  return std::make_unique<SystemContext>(std::move(options));
}

}  // namespace quarrix::platform::localauth
