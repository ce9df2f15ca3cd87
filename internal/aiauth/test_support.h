// Shared by the aiauth tests: a throw-away folder, a settable clock and a
// manager with the console's hooks replaced by plain fakes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "internal/aiauth/internal.h"
#include "internal/aiauth/manager.h"

namespace quarrix::aiauth {

// Stands in the namespace of Error and not in testing, because GoogleTest finds PrintTo by
// argument-dependent lookup.
inline void PrintTo(const Error& e, std::ostream* os) {
  *os << "{" << e.Category << ", " << e.Code << ", " << e.Message << ", " << e.Retryable << "}";
}

}  // namespace quarrix::aiauth

namespace quarrix::aiauth::testing {

class TempDir {
 public:
  TempDir() {
    // A writable array, as mkdtemp replaces the six X in place. The folder it makes is open to its
    // owner only.
    char tmpl[] = "/tmp/aiauth-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    // The path stays empty when mkdtemp failed, and then nothing is removed.
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& Path() const { return path_; }
  std::string Join(std::string_view name) const { return base::JoinPath(path_, name); }

 private:
  std::string path_;
};

// A clock that moves only when told.
class Clock {
 public:
  base::WallTime Now() const {
    std::lock_guard g(mu_);
    return now_;
  }
  void Advance(base::Duration d) {
    std::lock_guard g(mu_);
    now_ += d;
  }
  base::NowFunc Func() {
    // The function keeps a pointer to this clock, which must outlive the manager it is given to.
    return [this] { return Now(); };
  }

 private:
  // Server threads read the time while a test may advance it.
  mutable std::mutex mu_;
  base::WallTime now_ = base::FromUnix(1800000000);
};

// A missing file gives an empty string, just like an empty one.
inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A request for op that passes the shape checks.
inline Request Op(std::string op, std::string instance = "dev-1") {
  Request r;
  r.Operation = std::move(op);
  r.Instance = std::move(instance);
  if (r.Operation.starts_with("file.")) r.Path = "/etc/hosts";
  if (r.Operation == "exec") r.Argv = {"id"};
  return r;
}

inline Device Dev(std::string instance, std::string binding = "bind-1") {
  // Braced initializers run from left to right, so the first string is built before instance is
  // moved from: "dev-1" gives "subject-dev-1", then "dev-1".
  return Device{"subject-" + instance, std::move(instance), "name", std::move(binding)};
}

// The console's hooks, as plain data a test sets.
struct Hooks {
  std::atomic<bool> enabled{true};
  // What is published of the gate, which a test's BeginOperation follows.
  std::atomic<bool> gate_open{true};
  // Guards bindings during calls. The installed hooks read execute and needs_approval without it,
  // so set those before calls can run.
  std::mutex mu;
  std::map<std::string, std::string> bindings;  // instance -> current binding
  std::function<Outcome(const base::Context&, const Request&, const Device&)> execute;
  std::function<bool(const Request&)> needs_approval;

  void Reset() {
    enabled = true;
    gate_open = true;
    std::lock_guard g(mu);
    bindings.clear();
    execute = nullptr;
    needs_approval = nullptr;
  }

  // The callbacks keep a pointer to these hooks, which must outlive the manager. They read the
  // fields on each call, so later changes take effect without another Install.
  void Install(Manager& m) {
    m.Enabled = [this] { return enabled.load(); };
    m.Published = [this] { return Switches{gate_open.load(), enabled.load()}; };
    m.Binding = [this](const Device& d) -> base::Result<std::string> {
      std::lock_guard g(mu);
      auto it = bindings.find(d.Instance);
      // An instance that is not listed keeps the binding it was granted with, so only listed ones
      // can appear changed.
      if (it == bindings.end()) return d.Binding;
      return it->second;
    };
    m.NeedsApproval = [this](const Request& r) { return needs_approval && needs_approval(r); };
    m.Execute = [this](const base::Context& ctx, const Request& r, const Device& d) {
      // Without an executor, the result names the operation: an exec gives {"ran":"exec"}.
      if (execute) return execute(ctx, r, d);
      Outcome o;
      o.Result = base::JsonValue::Object({{"ran", base::JsonValue::String(r.Operation)}});
      return o;
    };
  }
};

// Returns null after a recorded failure, since the fatal assertions cannot be used in a function
// that returns a value. The clock and the hooks must outlive the manager.
inline std::unique_ptr<Manager> NewTestManager(const std::string& path, Clock& clock,
                                               Hooks& hooks) {
  auto m = NewManager(path);
  EXPECT_TRUE(m) << m.error().Message();
  if (!m) return nullptr;
  (*m)->Now = clock.Func();
  hooks.Install(**m);
  return std::move(*m);
}

}  // namespace quarrix::aiauth::testing
