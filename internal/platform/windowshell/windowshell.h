// The console's native window: one WebKit view showing the embedded page,
// with the page's bridge to bound objects, events to the page, dialogs and
// quit. GTK owns the thread that calls Run; bound methods run on workers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarrix::platform::windowshell {

// "window shell closed": the call came after the window went away.
extern const base::Error ErrClosed;

// One bound method. args is the JSON array of the page's positional
// arguments, as the page sent it; the result is JSON text ("null" for none).
// An error rejects the page's promise with the error's message.
using Handler = std::function<base::Result<std::string>(std::string_view args)>;

struct Method {
  std::string name;
  Handler handler;
};

// Reached by the page as window.go.desktop.<name>.<method>(...).
struct BoundObject {
  std::string name;
  std::vector<Method> methods;
};

// One embedded file of the page, served from memory.
struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  std::string_view data;
};

struct Colour {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

// Title-bar options of the macOS window; nothing to do on this platform.
struct MacOptions {
  bool title_bar_transparent = false;
  bool hide_title = false;
  bool full_size_content = false;
  bool toolbar = false;
  bool hide_toolbar_separator = false;
  bool escape_leaves_fullscreen = true;
};

// What the shell tells a test that drives it (TestSeam, in a test-only
// library). Called on the GTK thread.
class Seam {
 public:
  virtual ~Seam() = default;
  // post runs a job later on the GTK thread; jobs still queued when the
  // window goes are dropped unrun.
  virtual void Attach(std::function<void(std::function<void()>)> post, void* view,
                      void* window) = 0;
  virtual void Detach() = 0;
  // One line of the bridge's traffic as JSON.
  virtual void Record(std::string line) = 0;
  // A page started its bridge.
  virtual void Ready() = 0;
  virtual void DialogOpened(void* dialog, std::string title) = 0;
  virtual void DialogClosed(void* dialog) = 0;
};

struct Options {
  std::string title;
  int width = 1024;
  int height = 768;
  int min_width = 0;
  int min_height = 0;
  Colour background;
  MacOptions mac;
  std::vector<Asset> assets;
  std::vector<BoundObject> bind;
  bool disable_context_menu = false;
  // Called once with the shell's context before the page loads; the page
  // cannot call a bound method before it has returned.
  std::function<void(const base::Context&)> on_startup;
  // Called once when the application quits, off the GTK thread while the
  // window still serves; the shell's context ends after it returns.
  std::function<void(const base::Context&)> on_shutdown;
  // Where the page's own storage is kept; none (nothing kept) when empty.
  std::string storage_dir;
  // Opens an http(s) address in the browser; the desktop's default handler
  // when empty.
  std::function<base::Status(const std::string& url)> open_url;
  // Tests only: drives and records the page.
  std::shared_ptr<Seam> seam;
};

// Opens the window and runs until the application quits. Call from the
// process's main thread.
base::Status Run(Options options);

// Whether ctx carries a running shell's event delivery.
bool CarriesEvents(const base::Context& ctx);

// Sends one event with its JSON payload to the page's EventsOn listeners.
// Events keep the order in which they were emitted. Only "shell:data" waits
// for room while the page falls behind; the others are never held back.
// Fails with ErrClosed after the window has gone.
base::Status EventsEmit(const base::Context& ctx, std::string_view name, std::string payload);

// Dialogs. The owner's cancel gives "" and no error.
base::Result<std::string> OpenFileDialog(const base::Context& ctx, const std::string& title);
base::Result<std::string> SaveFileDialog(const base::Context& ctx, const std::string& title,
                                         const std::string& default_name);
base::Result<std::string> DirectoryDialog(const base::Context& ctx, const std::string& title);

// Asks the application to quit: the stop hook runs, then Run returns.
void Quit(const base::Context& ctx);

}  // namespace quarrix::platform::windowshell
