// Tests only (a test-only library): runs script in the page of a running
// shell and records the bridge's traffic (calls, answers, events, opened
// links) as JSON lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/windowshell/windowshell.h"

namespace quarrix::platform::windowshell {

// Memory of this process and the processes it started (the page's web and
// network processes; an X server is left out), in bytes: proportional
// (shared pages counted once across them, in shares) and resident.
struct TreeMemory {
  size_t pss = 0;
  size_t rss = 0;
};
TreeMemory ProcessTreeMemory();

class TestSeam final : public Seam {
 public:
  // Waits until pages have started their bridge `count` times in all (a
  // reload counts again). False when the window went away first.
  bool WaitReady(int count);
  // Runs body as the body of an async function in the page; its return
  // value as JSON ("null" for undefined). A thrown error fails.
  base::Result<std::string> Eval(const std::string& body);
  // Every recorded line so far.
  std::vector<std::string> Lines() const;
  // Saves what the window shows as a PNG file.
  base::Status Screenshot(const std::string& png_path);
  // Ends the page's web process, as a crash would.
  void KillWebProcess();
  // Asks the window to close, as the owner would.
  void Close();
  // Waits until a file dialog is open; gives its title. Fails when the
  // window went away first.
  base::Result<std::string> WaitDialog();
  // Waits for a file dialog and answers it as the owner would: accepts path,
  // or cancels when path is empty. Gives the dialog's title.
  base::Result<std::string> AnswerDialog(const std::string& path);

  void Attach(std::function<void(std::function<void()>)> post, void* view, void* window) override;
  void Detach() override;
  void Record(std::string line) override;
  void Ready() override;
  void DialogOpened(void* dialog, std::string title) override;
  void DialogClosed(void* dialog) override;

 private:
  // Runs fn on the GTK thread and waits for its answer.
  template <class T>
  base::Result<T> OnShell(std::function<void(std::function<void(base::Result<T>)>)> fn);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::function<void(std::function<void()>)> post_;
  void* view_ = nullptr;
  void* window_ = nullptr;
  bool detached_ = false;
  int ready_ = 0;
  std::vector<std::string> lines_;
  std::vector<std::pair<void*, std::string>> dialogs_;  // open, oldest first
};

}  // namespace quarrix::platform::windowshell
