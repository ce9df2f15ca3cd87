/*
 * Works out where the AI policy file belongs and writes it there. The list of paths combines two
 * sources: the home of the account that owns the process, and the configuration folder that
 * follows the environment. On macOS the account's home is parsed from the output of a lookup
 * command, elsewhere it is read straight from the account database. Saving goes through a
 * replaceable path function and takes its folder from the first entry alone, so the order of the
 * list matters. A failed lookup ends the save before anything is written.
 */
#include "internal/aiauth/policy.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "internal/aiauth/internal.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/platform/configdir/configdir.h"

#ifdef __APPLE__
#include "internal/base/io.h"
#include "internal/base/process.h"
#endif

namespace quarrix::aiauth {

namespace {

struct PolicyFile {
  Settings AIAuthorization;
  static constexpr auto Fields() {
    return base::FieldList(base::J("ai_authorization", &PolicyFile::AIAuthorization));
  }
};

// The account's configuration folder under its home.
#ifdef __APPLE__
constexpr std::string_view kConfigUnderHome = "Library/Application Support";
#else
constexpr std::string_view kConfigUnderHome = ".config";
#endif

#ifdef __APPLE__
// Keeps at most limit bytes and fails past them.
class LimitedWriter final : public base::Writer {
 public:
  explicit LimitedWriter(size_t limit) : limit_(limit) {}
  base::Result<size_t> Write(base::ByteView b) override {
    // Checked before the append, so a write that would cross the limit stores none of its bytes,
    // while a total of exactly the limit still fits.
    if (data_.size() + b.size() > limit_) return base::Error("output exceeds limit");
    data_.append(base::AsString(b));
    return b.size();
  }
  const std::string& Text() const { return data_; }

 private:
  size_t limit_;
  std::string data_;
};
#endif

}  // namespace

std::function<base::Result<std::vector<std::string>>()> policyConfigPaths =
    systemPolicyConfigPaths;

base::Result<std::string> DefaultConfigPath() {
  std::string dir = TRY(platform::configdir::UserConfigDir());
  return base::JoinPath(base::JoinPath(base::JoinPath(dir, "quarrix"), "desktop"), "config.json");
}

base::Result<std::string> parseAccountHome(std::string_view output) {
  std::string home;
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // A last line without a newline leaves nothing to scan, which ends the loop; adding 1 to npos
    // would wrap to 0 and return the same text forever.
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (!line.starts_with("dir:")) continue;
    std::string_view value = base::TrimSpace(line.substr(4));
    // Repeated lines are fine while they agree: "/Users/me" twice passes, but "/Users/me" and then
    // "/Users/other" fails the whole lookup instead of picking one.
    if (value.empty() || !value.starts_with('/') || (!home.empty() && home != value)) {
      return base::Error("OS policy account home is ambiguous");
    }
    home = value;
  }
  if (home.empty()) return base::Error("OS policy account home missing");
  return home;
}

base::Result<std::string> policyAccountHome() {
#ifdef __APPLE__
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
  LimitedWriter out(65536);
  base::Command cmd{.Path = "/usr/bin/dscacheutil",
                    .Args = {"-q", "user", "-a", "uid", std::to_string(::getuid())},
                    .Stdout = &out};
  const base::Error failed("OS policy account lookup failed");
  auto proc = base::Process::Start(ctx, std::move(cmd));
  if (!proc) return failed;
  auto waited = proc->Wait();
  cancel();
  if (!waited) return failed;
  return parseAccountHome(out.Text());
#else
  // The account database, never $HOME.
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  const int err = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  // getpwuid_r returns 0 with a null result when the uid has no entry, so both have to be tested.
  if (err != 0 || found == nullptr) return base::Error("OS policy account lookup failed");
  // pw_dir points into buf, so it is copied before buf goes out of scope.
  std::string dir = pw.pw_dir != nullptr ? pw.pw_dir : "";
  if (dir.empty() || dir[0] != '/') return base::Error("OS policy account home is ambiguous");
  return dir;
#endif
}

base::Result<std::vector<std::string>> systemPolicyConfigPaths() {
  std::string def = TRY(DefaultConfigPath());
  auto home = policyAccountHome();
  if (!home || home->empty() || !home->starts_with('/')) {
    return base::Error("operating-system policy account unavailable");
  }
  const std::string dir =
      base::JoinPath(base::JoinPath(base::JoinPath(*home, kConfigUnderHome), "quarrix"), "desktop");
  std::vector<std::string> paths{base::JoinPath(dir, "ai-policy.json")};
  // When the environment leads to the account's own folder, both config.json paths are equal and
  // the list has two entries; otherwise it has three, with the environment's path last.
  if (std::string cfg = base::JoinPath(dir, "config.json"); cfg != def) paths.push_back(cfg);
  paths.push_back(def);
  return paths;
}

base::Status SaveConsolePolicy(bool enabled, int64_t default_hours) {
  std::vector<std::string> paths = TRY(policyConfigPaths());
  if (paths.empty()) return base::Error("OS policy location unavailable");
  // Only the folder of the first entry counts: "/a/config.json" in front would still give
  // "/a/ai-policy.json".
  const std::string file = base::JoinPath(base::DirName(paths.front()), "ai-policy.json");
  return writePrivate(file, PolicyFile{Settings{enabled, default_hours}.Normalized()});
}

}  // namespace quarrix::aiauth
