/*
 * Runs a program in a temporary home, either beside a private bus and an unlocked keyring daemon
 * or with a bus address that leads nowhere, and returns its output and wait status.
 * RunInThrowAwayHome builds the home and environment and RunShell runs the command line there. The
 * lock and unlock functions are for the program inside: they reach the daemon over the session bus
 * through Call, which turns GLib errors into results. The two halves share the keyring password,
 * given once to the daemon by the script and again by UnlockDefaultKeyring.
 */
#include "testing/services/keyring.h"

#include <gio/gio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace quarrix::testing {

namespace {

// Must equal what the session script pipes to the daemon at start, or UnlockDefaultKeyring is
// refused.
constexpr const char* kPassword = "pw";

// The daemon runs in the foreground under the script's control; the script
// waits (bounded) until it owns the Secret Service name, and stops it on
// exit. `timeout` signals the whole process group if anything hangs.
constexpr const char* kSessionScript = R"(
printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
daemon=$!
trap 'kill $daemon 2>/dev/null; wait $daemon 2>/dev/null' EXIT
i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true'; do
  i=$((i + 1))
  if [ "$i" -ge 200 ]; then echo "keyring daemon did not start" >&2; exit 97; fi
  sleep 0.05
done
program=$1
shift
QUARRIX_KEYRING_SESSION=1 "$program" "$@"
)";

// Output is drained to its end before pclose waits, since a child blocked on a full pipe would
// never exit. The status is the raw wait status, so exit code 1 appears as 256; -1 means the shell
// was not started.
KeyringRun RunShell(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return {::pclose(p), out};
}

constexpr const char* kService = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
using BusPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

// GLib hands out a reference to a shared connection; BusPtr gives back only that reference.
base::Result<BusPtr> SessionBus() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    base::Error e = base::Errorf("session bus: %s", err != nullptr ? err->message : "unknown");
    if (err != nullptr) g_error_free(err);
    return e;
  }
  return BusPtr(bus);
}

// args is consumed (floating); reply_type may be null.
base::Result<VariantPtr> Call(GDBusConnection* bus, const char* path, const char* interface,
                              const char* method, GVariant* args, const char* reply_type) {
  // The call gives up after 10000 ms. When reply_type is set, GDBus reports a reply of another
  // type as an error, so callers can unpack children without checking types again.
  GError* err = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kService, path, interface, method, args,
                                  reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  if (reply == nullptr) {
    base::Error e = base::Errorf("%s: %s", method, err != nullptr ? err->message : "unknown");
    if (err != nullptr) g_error_free(err);
    return e;
  }
  return VariantPtr(reply);
}

// The result is a floating reference, meant to be consumed by the g_variant_new call it is passed
// to.
GVariant* ByteArray(std::string_view bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

}  // namespace

namespace {

// Runs command in a throw-away home with no display: an unlock that would
// need the owner fails at once instead of waiting for a prompt.
KeyringRun RunInThrowAwayHome(const std::string& command) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/keyring-session-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return {-1, "mkdtemp failed"};
  const std::string home = tmpl;
  // The temporary stream is flushed and closed at the end of this statement, before the shell
  // reads the script.
  std::ofstream(home + "/session.sh") << kSessionScript;
  // HOME and the XDG folders all point into the temporary home, so the daemon and the program find
  // no files of the real user's through them.
  const std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + home +
                          " XDG_RUNTIME_DIR=" + home + " XDG_DATA_HOME=" + home +
                          "/data XDG_CACHE_HOME=" + home + "/cache XDG_CONFIG_HOME=" + home +
                          "/config ";
  std::string cmd = command;
  // Replaced here because the shell would expand $HOME before env has set the new one, giving the
  // caller's home. "sh $HOME/session.sh" becomes "sh /tmp/keyring-session-.../session.sh". This
  // also applies to a $HOME in the caller's args.
  for (size_t at; (at = cmd.find("$HOME")) != std::string::npos;) cmd.replace(at, 5, home);
  KeyringRun run = RunShell(env + cmd);
  std::error_code ignored;
  // A failed cleanup is ignored so that the run's own result is still returned.
  std::filesystem::remove_all(home, ignored);
  return run;
}

}  // namespace

// The script receives program as $1 and the remaining words as its arguments, so both go through
// shell word splitting. After 120 seconds timeout sends a termination signal, and a kill 5 seconds
// later if that did not suffice.
KeyringRun RunInKeyringSession(const std::string& program, const std::string& args) {
  return RunInThrowAwayHome("timeout -k 5 120 dbus-run-session -- sh $HOME/session.sh " + program +
                            " " + args);
}

KeyringRun RunWithoutSessionBus(const std::string& program, const std::string& args) {
  // The assignment lands behind the env prefix, so env takes it as one more variable. The path
  // lies in the new home, where no socket exists.
  return RunInThrowAwayHome("DBUS_SESSION_BUS_ADDRESS=unix:path=$HOME/no-bus timeout -k 5 60 " +
                            program + " " + args);
}

base::Status LockDefaultKeyring() {
  BusPtr bus = TRY(SessionBus());
  // The ^ao format takes a null-terminated array, hence the trailing nullptr.
  const gchar* const paths[] = {"/org/freedesktop/secrets/aliases/default", nullptr};
  VariantPtr reply = TRY(Call(bus.get(), kServicePath, kServiceInterface, "Lock",
                              g_variant_new("(^ao)", paths), "(aoo)"));
  VariantPtr locked(g_variant_get_child_value(reply.get(), 0));
  // The reply's first member lists the objects locked at once. One path was sent, so any other
  // count means the lock did not take effect.
  if (g_variant_n_children(locked.get()) != 1) return base::Error("Lock: nothing was locked");
  return base::Ok();
}

base::Status UnlockDefaultKeyring() {
  BusPtr bus = TRY(SessionBus());
  VariantPtr alias = TRY(Call(bus.get(), kServicePath, kServiceInterface, "ReadAlias",
                              g_variant_new("(s)", "default"), "(o)"));
  const gchar* collection = nullptr;
  // &o borrows the string from alias, which therefore has to live until the unlock call below.
  g_variant_get(alias.get(), "(&o)", &collection);
  // A plain session carries the password; the daemon's own interface takes
  // it without a prompt.
  VariantPtr session = TRY(Call(bus.get(), kServicePath, kServiceInterface, "OpenSession",
                                g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)"));
  // The second member of the (vo) reply is the session's object path. The string taken from it is
  // borrowed too, so sessionPath must outlast the Close call.
  VariantPtr sessionPath(g_variant_get_child_value(session.get(), 1));
  const gchar* sessionObject = g_variant_get_string(sessionPath.get(), nullptr);
  // The secret is session path, parameters, value and content type; a plain session needs no
  // parameters. Each @ consumes a floating value, and the next call consumes secret in turn, so
  // nothing here is unreferenced by hand.
  GVariant* secret =
      g_variant_new("(o@ay@ays)", sessionObject, ByteArray(""), ByteArray(kPassword), "text/plain");
  // The result is kept rather than passed through TRY, so that the session is closed whether or
  // not the unlock worked; only then is an error returned.
  auto unlocked =
      Call(bus.get(), kServicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
           "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection, secret), nullptr);
  (void)Call(bus.get(), sessionObject, "org.freedesktop.Secret.Session", "Close", nullptr, nullptr);
  if (!unlocked) return unlocked.error();
  return base::Ok();
}

}  // namespace quarrix::testing
