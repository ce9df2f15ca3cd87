// Fixtures shared by the package's tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/desktop/app.h"
#include "internal/desktop/assistant/internal.h"
#include "internal/desktop/owner/internal.h"
#include "internal/desktop/steps.h"
#include "internal/desktop/workspace/internal.h"
#include "testing/eventually.h"

namespace quarrix::desktop {

// Reaches the features' private state where a test must arrange it.
struct AppTestPeer {
  // These three accessors hand out the lock itself, not a snapshot, so a test can hold it and make
  // work that needs it wait. While main() is held, helpers such as shells() would lock the same
  // mutex again.
  static RankedMutex& onboarding(App& a) { return a.core().onboardingMu; }
  static RankedMutex& transfer(App& a) { return a.core().transferMu; }
  static RankedMutex& main(App& a) { return a.core().mu; }
  static void setFleet(App& a, std::shared_ptr<FleetTask> f) {
    // fleetReview is written under mu; a null f empties the field.
    std::lock_guard l(a.core().mu);
    a.checks().fleetReview = std::move(f);
  }
  // The count is copied out under mu, so it may be out of date as soon as the call returns. The
  // other counting helpers behave the same way.
  static int64_t startingTunnels(App& a) {
    std::lock_guard l(a.core().mu);
    return a.workspace().startingTunnels;
  }
  static size_t tunnels(App& a) {
    std::lock_guard l(a.core().mu);
    return a.workspace().tunnels.size();
  }
  static int64_t fileActive(App& a) {
    std::lock_guard l(a.core().mu);
    return a.workspace().workspaceFileActive;
  }
  static void change(App& a, const std::function<void(DesktopConfig&)>& f) {
    // f edits the live config with mu held, so it must not call helpers here that take mu
    // themselves.
    std::lock_guard l(a.core().mu);
    f(a.core().config);
    // The flag is a separate copy of the setting. Without this store, code reading the flag would
    // still see the value from before f ran.
    a.core().externalAIEnabled.store(a.core().config.AIAuthorization.Enabled);
  }
  // Read by openings only: set it while none runs.
  static void setShellOpenTimeout(App& a, base::Duration d) { a.workspace().shellOpenTimeout = d; }
  // Written with no lock, as is the presence timeout below, so set both before starting the work
  // that reads them.
  static void setVerifyTimeout(App& a, base::Duration d) { a.workspace().verifyTimeout = d; }
  static void setPresenceTimeout(App& a, base::Duration d) { a.workspace().presenceTimeout = d; }
  // Read by owner file operations: set them while none runs.
  static void setOwnerFileLimits(App& a, OwnerFileLimits l) { a.owner().ownerFileLimits = l; }
  static void setOwnerSSHProgram(App& a, std::string path) {
    a.workspace().ownerSSHProgram = std::move(path);
  }
  // Set while nothing runs.
  static void setMonoNow(App& a, std::function<base::MonoTime()> f) {
    a.core().monoNow = std::move(f);
  }
  static size_t shells(App& a) {
    std::lock_guard l(a.core().mu);
    return a.workspace().shells.size();
  }
  static size_t downloadDestinations(App& a) {
    std::lock_guard l(a.workspace().destinationsMu);
    return a.workspace().destinations.size();
  }
  // Downloads holding or waiting for a destination's turn.
  static long destinationUsers(App& a) {
    std::lock_guard l(a.workspace().destinationsMu);
    long n = 0;
    // The map holds one reference to each entry, which the subtraction removes. With three
    // downloads on one destination use_count is 4 and adds 3; an entry nobody uses adds 0, though
    // downloadDestinations still counts it.
    for (const auto& [key, m] : a.workspace().destinations) n += m.use_count() - 1;
    return n;
  }
  static void addConversation(App& a, std::shared_ptr<aiConversation> c) {
    std::lock_guard l(a.assistant().aiMu);
    // c must not be null. std::move is only a cast here, so c->id is still readable for the key;
    // the pointer changes hands in the assignment. An entry with the same id is replaced.
    a.assistant().aiConversations[c->id] = std::move(c);
  }
  static void dropConversation(App& a, const std::string& id) {
    std::lock_guard l(a.assistant().aiMu);
    // Erasing gives up only the map's reference: a caller still holding the pointer keeps the
    // conversation alive. An unknown id does nothing.
    a.assistant().aiConversations.erase(id);
  }
  static std::vector<std::string> conversationIDs(App& a) {
    std::lock_guard l(a.assistant().aiMu);
    std::vector<std::string> ids;
    for (const auto& [id, c] : a.assistant().aiConversations) ids.push_back(id);
    return ids;
  }
  // The conversation of id; the caller holds aiMu.
  static std::shared_ptr<aiConversation> conversation(App& a, const std::string& id) {
    // find is used because operator[] would insert an empty entry for a missing id.
    auto it = a.assistant().aiConversations.find(id);
    return it == a.assistant().aiConversations.end() ? nullptr : it->second;
  }
  static void setProbeCancel(App& a, std::function<void()> cancel) {
    std::lock_guard l(a.assistant().aiMu);
    a.assistant().aiProbeCancel = std::move(cancel);
  }
  static RankedMutex& ai(App& a) { return a.assistant().aiMu; }
  // Takes no lock, unlike change(), so call it while nothing else uses the path.
  static void setConfigPath(App& a, std::string path) { a.core().configPath = std::move(path); }
  // Read by AI file reads only: set it while none runs.
  static void setAIFileReadTimeout(App& a, base::Duration d) {
    a.assistant().aiFileReadTimeout = d;
  }
  // Work of each kind the update seal waits for, entered or left under
  // the lock that guards it; the entries run nothing.
  static void work(App& a, std::string_view kind, bool on) {
    std::lock_guard l(a.core().mu);
    // The two counters add up while the map kinds share the one key "seal". Entering "file work"
    // twice needs two leaves, but entering "shell" twice is undone by one.
    const int step = on ? 1 : -1;
    if (kind == "shell") {
      if (on) a.workspace().shells["seal"] = {}; else a.workspace().shells.erase("seal");
    } else if (kind == "tunnel") {
      if (on) a.workspace().tunnels["seal"] = {}; else a.workspace().tunnels.erase("seal");
    } else if (kind == "opening tunnel") {
      a.workspace().startingTunnels += step;
    } else if (kind == "file work") {
      a.workspace().workspaceFileActive += step;
    } else if (kind == "host command") {
      if (on) a.host().hostCommands["seal"] = base::WithCancel(base::Context::Background()).second; else a.host().hostCommands.erase("seal");
    } else if (kind == "check") {
      if (on) a.checks().checkRunning["seal"] = base::WithCancel(base::Context::Background()).second; else a.checks().checkRunning.erase("seal");
    } else {
      // An unknown kind fails the test without stopping it, and no state changes.
      ADD_FAILURE() << "no work of kind " << kind;
    }
  }
  static uint64_t generation(App& a) {
    std::lock_guard l(a.core().mu);
    return a.core().verificationGeneration;
  }
};

// Bytes come back unchanged, whitespace included. A file that can't be opened gives an empty
// string, the same as an empty file.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteMode(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream is flushed and closed when this statement ends, before the chmod. The
  // mode is set last so that a new file can be made read-only, say 0400, after its text is
  // written, and so that the umask doesn't alter the bits.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// A temporary directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so it needs this writable string and not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "desktop-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Joins text only and creates nothing. For dir / "a/b.json", WriteMode makes the missing
  // directory "a".
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A profile that passes every rule.
inline DeviceConnection Profile(std::string instance, std::string subject = "web") {
  // Profiles made here differ only in subject and instance; the token path is just a name, and no
  // file is created for it.
  DeviceConnection c;
  c.Subject = std::move(subject);
  c.Instance = std::move(instance);
  c.RelayURL = "wss://relay.example/v1/connect";
  c.Route = "r1";
  c.TokenFile = "/t/token";
  return c;
}

// A configuration that passes every rule.
inline DesktopConfig ValidConfig() {
  // Fields not set here keep the record's defaults, and neither path is created on disk.
  DesktopConfig c;
  c.Language = "system";
  c.StatePath = "/s/state.json";
  c.KeyDir = "/s/keys";
  c.KeyStore = "file";
  return c;
}

// The subject matches Profile's default, so Device("x") and Profile("x") carry the same subject
// and instance.
inline admincore::DeviceView Device(std::string instance, std::string status = "paired") {
  admincore::DeviceView d;
  d.Subject = "web";
  d.Instance = std::move(instance);
  d.Status = std::move(status);
  return d;
}

}  // namespace quarrix::desktop
