// Scheduled checks end to end: policies saved, listed and deleted through
// the page, runs against the test device over the loopback relay with the
// host collector running for real (sections and failures from shims first
// on the device's path), the scripted model server reviewing the evidence,
// the audit records read back from the signed log, and the scheduler on a
// clock the test moves.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/access.h"
#include "internal/desktop/app.h"
#include "internal/desktop/methods.h"
#include "internal/desktop/steps.h"
#include "internal/desktop/test_support.h"
#include "testing/eventually.h"
#include "testing/services/modelserver.h"
#include "tests/rig/workspace_rig.h"

namespace quarrix::desktop {
namespace {

using namespace std::chrono_literals;
using testing::ModelReply;

std::string Q(std::string_view s) {
  std::string out;
  base::AppendJSONString(out, s);
  return out;
}

// A model answer with one finding.
ModelReply Review(std::string_view source, std::string_view evidence, std::string_view severity) {
  return testing::TextAnswer(R"({"summary":"需要复核","findings":[{"source":)" + Q(source) +
                             R"(,"evidence":)" + Q(evidence) + R"(,"severity":)" + Q(severity) +
                             R"(,"message":"review"}]})");
}
ModelReply Clean() { return testing::TextAnswer(R"({"summary":"未发现有证据的安全标记","findings":[]})"); }

class ChecksE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAllPrivate(Path("tmp")));
    tmpdir_.emplace(Path("tmp"));
    // The device runs the collector by name from this process's own path
    // (the device is this process): shims there first, while no thread runs.
    ASSERT_TRUE(base::MkdirAllPrivate(Path("shims")));
    const char* path = ::getenv("PATH");
    saved_path_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (Path("shims") + ":" + saved_path_).c_str(), 1);
    rig_ = std::make_unique<WorkspaceRig>(dir_.path());
    ASSERT_TRUE(CompilePatterns());
    auto started = testing::ModelServer::Start({});
    ASSERT_TRUE(started) << started.error().Message();
    model_ = std::move(*started);
    model_->SetDefault(Clean());
    ASSERT_TRUE(WriteConsoleConfig(dir_.path(), [&](DesktopConfig& c) {
      c.AI = {"local", model_->URL() + "/v1", "m", false, false};
    }));
    start_ = base::WallClock::now();
    auto console = StartConsoleApp(
        dir_.path(), {.now = [this] { return start_ + offset_.load(); },
                      .checkBound =
                          [this](const std::string&) {
                            std::function<void()> f;
                            {
                              std::lock_guard l(seams_mu_);
                              f = bound_;
                            }
                            if (f) f();
                          },
                      .checkRequestID = [this]() -> base::Result<std::string> {
                        std::lock_guard l(seams_mu_);
                        if (no_request_id_) return base::Error("no randomness");
                        return secureDesktopID();
                      }});
    ASSERT_TRUE(console) << console.error().Message();
    app_ = std::move(console->app);
    access_ = std::move(console->access);
    auto inst = rig_->Pair(
        *app_, [this](std::string_view m, std::string_view a) { return Call(m, a); }, "edge",
        rig_->FullGrant(), rig_->relay->URL());
    ASSERT_TRUE(inst) << inst.error().Message();
    inst_ = *inst;
    ASSERT_TRUE(Call("SelectDevice", "[" + Q(inst_) + "]"));
    // Sections read from shims first on the device's path.
    Shim("systemctl", "printf 'sshd.service loaded active running OpenSSH <server>\\n'");
    Shim("journalctl", "printf 'Failed password for <root> & co from 203.0.113.9\\n'");
    rig_->shell->SetExecEnvironment({.path_first = Path("shims"), .extra = {}});
    ASSERT_TRUE(rig_->Serve(false));
  }

  void TearDown() override {
    model_->Stop();
    app_.reset();
    admincore::CurrentPackage()->Pool().Close();
    EXPECT_TRUE(rig_->StopServing());
    rig_.reset();
    ::setenv("PATH", saved_path_.c_str(), 1);
  }

  // The window shell's start and the scheduler, ticking every tick.
  void Start(base::Duration tick = 1h) {
    app_->checks().limits.tick = tick;
    app_->Startup(shell_ctx_);
    app_->checks().startChecks();
  }
  void Shim(const std::string& name, const std::string& body) {
    ASSERT_TRUE(base::WriteFileAtomic(Path("shims/" + name),
                                      base::AsBytes("#!/bin/sh\n" + body + "\n"), {.mode = 0700}));
  }
  std::string Path(std::string_view name) const { return dir_.path() + "/" + std::string(name); }
  base::Result<std::string> Call(std::string_view method, std::string_view args) {
    return CallMethod(*access_, method, args);
  }
  // A policy of the test device; the page's bindings are ignored.
  CheckPolicy Policy(std::vector<std::string> sections = {"host-services", "host-logs"}) {
    return {.Instance = inst_,
            .Name = "nightly",
            .Enabled = true,
            .IntervalMinutes = 15,
            .Instruction = "flag failed logins",
            .Sections = std::move(sections),
            .CPUThreshold = 99,
            .MemoryThreshold = 99,
            .DiskThreshold = 99,
            .Binding = std::string(64, '0'),
            .ProviderBinding = std::string(64, '0')};
  }
  base::Status Save(const CheckPolicy& p, bool approved = true) {
    auto r = Call("SaveCheckPolicy", "[" + base::ToJSON(p) + "," + (approved ? "true" : "false") + "]");
    if (!r) return r.error();
    return base::Ok();
  }
  // Saves p and gives its stored form.
  CheckPolicy Saved(const CheckPolicy& p) {
    const size_t before = View().Policies->size();
    EXPECT_TRUE(Save(p));
    ChecksView v = View();
    EXPECT_GE(v.Policies->size(), before);
    if (!p.ID.empty()) {
      for (const CheckPolicy& s : *v.Policies) {
        if (s.ID == p.ID) return s;
      }
    }
    return v.Policies->empty() ? CheckPolicy{} : v.Policies->back();
  }
  ChecksView View() {
    auto got = Call("GetChecks", "[]");
    EXPECT_TRUE(got) << got.error().Message();
    ChecksView v;
    EXPECT_TRUE(base::FromJSON(got.value_or("{}"), v)) << got.value_or("");
    return v;
  }
  CheckStatus Status(const std::string& id) {
    ChecksView v = View();
    for (const CheckStatus& s : *v.Statuses) {
      if (s.PolicyID == id) return s;
    }
    return {};
  }
  std::optional<CheckReport> Report(const std::string& id) {
    ChecksView v = View();
    for (const CheckReport& r : *v.Reports) {
      if (r.PolicyID == id) return r;
    }
    return std::nullopt;
  }
  // Runs the policy now and waits until its run has settled.
  CheckStatus RunAndWait(const std::string& id) {
    auto r = Call("RunCheckNow", "[" + Q(id) + "]");
    EXPECT_TRUE(r) << r.error().Message();
    return Settled(id);
  }
  CheckStatus Settled(const std::string& id) {
    EXPECT_TRUE(testing::Eventually([&] { return Status(id).State != "running"; }, 120s));
    return Status(id);
  }
  // The configuration file as the next start reads it.
  DesktopConfig File() {
    auto cfg = readConfigFile(app_->core().ConfigPath(), DesktopConfig{});
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return cfg.value_or(DesktopConfig{});
  }
  // The audit records of a policy's runs, oldest first.
  std::vector<audit::Record> Records(const std::string& id) {
    auto all = app_->core().currentClient()->Audit(1000);
    EXPECT_TRUE(all) << all.error().Message();
    std::vector<audit::Record> out;
    for (const audit::Record& r : all.value_or(std::vector<audit::Record>{})) {
      if (r.Resource == "check/" + id + "/v1") out.push_back(r);
    }
    std::sort(out.begin(), out.end(),
              [](const audit::Record& a, const audit::Record& b) { return a.Sequence < b.Sequence; });
    return out;
  }

  // The device client's signed log, which every audit record goes to.
  std::string AuditLog() {
    return base::JoinPath(base::DirName(app_->core().GetConfig().StatePath), "audit.jsonl");
  }

  TempDir dir_;
  std::optional<TMPDIRScope> tmpdir_;
  std::unique_ptr<WorkspaceRig> rig_;
  std::unique_ptr<testing::ModelServer> model_;
  std::unique_ptr<App> app_;
  std::unique_ptr<Access> access_;
  std::string inst_;
  base::WallTime start_;
  std::atomic<base::Duration> offset_{base::Duration{}};
  base::Context shell_ctx_ = base::Context::Background();
  std::string saved_path_;
  // The check runs' seams: what runs after the binding check, and whether
  // the request ID fails.
  std::mutex seams_mu_;
  std::function<void()> bound_;   // seams_mu_
  bool no_request_id_ = false;    // seams_mu_
  void Seams(std::function<void()> bound, bool no_request_id) {
    std::lock_guard l(seams_mu_);
    bound_ = std::move(bound);
    no_request_id_ = no_request_id;
  }
};

TEST_F(ChecksE2ETest, PoliciesAreSavedListedAndDeletedThroughThePage) {
  // With nothing saved the view has three empty lists.
  EXPECT_EQ(Call("GetChecks", "[]").value_or(""), R"({"policies":[],"statuses":[],"reports":[]})");

  // Approval comes first, even for a policy that is invalid anyway.
  CheckPolicy bad = Policy();
  bad.IntervalMinutes = 1;
  EXPECT_EQ(Save(bad, false).error().Message(),
            "approve the displayed read-only schedule and model export scope first");
  EXPECT_EQ(Save(bad).error().Message(), "check interval must be 15 minutes to 7 days");

  // A new policy gets a fresh ID and the device's own bindings.
  CheckPolicy a = Saved(Policy());
  ASSERT_TRUE(validDesktopID(a.ID)) << a.ID;
  EXPECT_EQ(a.Binding.size(), 64u);
  EXPECT_NE(a.Binding, std::string(64, '0'));
  EXPECT_NE(a.ProviderBinding, std::string(64, '0'));
  // An unknown valid ID is appended; a known one replaced in place.
  CheckPolicy b = Policy({});
  b.ID = std::string(32, 'b');
  Saved(b);
  CheckPolicy renamed = a;
  renamed.Name = "renamed";
  Saved(renamed);
  ChecksView v = View();
  ASSERT_EQ(v.Policies->size(), 2u);
  EXPECT_EQ((*v.Policies)[0].Name, "renamed");
  EXPECT_EQ((*v.Policies)[1].ID, b.ID);
  ASSERT_EQ(v.Statuses->size(), 2u);
  EXPECT_EQ((*v.Statuses)[0], (CheckStatus{a.ID, inst_, "", "not_run", "unknown", "unknown", ""}));
  EXPECT_EQ(File().Checks.at(0), (*v.Policies)[0]);
  EXPECT_EQ(File().CheckStates, app_->core().GetConfig().CheckStates);

  EXPECT_EQ(Call("DeleteCheckPolicy", "[" + Q(std::string(32, 'c')) + "]").error().Message(),
            "check not found");
  ASSERT_TRUE(Call("DeleteCheckPolicy", "[" + Q(b.ID) + "]"));
  EXPECT_EQ(File().Checks.size(), 1u);
  EXPECT_FALSE(File().CheckStates.contains(b.ID));

  // Limits: the 33rd policy, and the 64 KiB file before it; neither
  // changes the file or memory.
  auto unchanged = [&](const base::Status& s, const std::string& want) {
    const DesktopConfig before = app_->core().GetConfig();
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_EQ(s.error().Message(), want);
    }
    EXPECT_EQ(File().Checks, before.Checks);
  };
  CheckPolicy big = Policy({});
  big.Instruction = std::string(2000, 'i');
  base::Status filled = base::Ok();
  int saved = 1;
  while (filled && saved < 32) {
    filled = Save(big);
    saved += filled.has_value();
  }
  ASSERT_FALSE(filled) << "32 policies of 2000 bytes fit in 64 KiB";
  EXPECT_EQ(filled.error().Message(), "desktop configuration exceeds 64 KiB limit");
  EXPECT_EQ(View().Policies->size(), static_cast<size_t>(saved));
  EXPECT_EQ(File().Checks.size(), static_cast<size_t>(saved));
  unchanged(Save(big), "desktop configuration exceeds 64 KiB limit");
  const ChecksView full = View();
  for (const CheckPolicy& p : *full.Policies) {
    if (p.Instruction.size() == 2000) {
      ASSERT_TRUE(Call("DeleteCheckPolicy", "[" + Q(p.ID) + "]"));
    }
  }
  while (View().Policies->size() < 32) ASSERT_TRUE(Save(Policy({})));
  unchanged(Save(Policy({})), "maximum 32 checks");
}

TEST_F(ChecksE2ETest, ACompletedRunIsAuditedAndItsFindingQuotesTheEvidence) {
  Start();
  CheckPolicy p = Saved(Policy());
  model_->Push(Review("host-logs", "Failed password for <root> & co", "warning"));
  CheckStatus s = RunAndWait(p.ID);
  EXPECT_EQ(s.State, "completed") << s.Code;
  EXPECT_EQ(s.Code, "");
  EXPECT_EQ(s.Security, "review");
  EXPECT_TRUE(s.Resource == "ok" || s.Resource == "warning" || s.Resource == "critical") << s.Resource;
  auto checked = base::ParseRFC3339(s.CheckedAt);
  ASSERT_TRUE(checked) << s.CheckedAt;
  EXPECT_EQ(s.CheckedAt, base::FormatRFC3339(start_));

  std::optional<CheckReport> r = Report(p.ID);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status(), s);
  ASSERT_EQ(r->Findings.size(), 1u);
  EXPECT_EQ(r->Findings[0].Evidence, "Failed password for <root> & co");
  EXPECT_EQ(r->Summary, "需要复核");
  ASSERT_TRUE(r->Metrics);
  EXPECT_EQ(r->Metrics->Platform, "linux");
  EXPECT_EQ(r->Metrics->CheckedAt, s.CheckedAt);
  ASSERT_EQ(r->Evidence.size(), 3u);
  EXPECT_NE(r->Evidence.at("resources").find("\"memory_total_bytes\""), std::string::npos);
  EXPECT_EQ(r->Evidence.at("host-services"), "sshd.service loaded active running OpenSSH <server>\n");
  // The status is in the file; the report stays in memory.
  EXPECT_EQ(File().CheckStates.at(p.ID), s);

  // One model call, evidence sorted and escaped inside the message.
  std::vector<testing::ModelRequest> sent = model_->Requests();
  ASSERT_EQ(sent.size(), 1u);
  auto body = base::ParseJSON(sent[0].body);
  ASSERT_TRUE(body);
  const auto& messages = body->Find("messages")->Items();
  ASSERT_EQ(messages.size(), 3u);
  const std::string evidence = messages[2].Find("content")->Text();
  EXPECT_TRUE(evidence.starts_with(R"({"host-logs":"Failed password for \u003croot\u003e \u0026 co)")) << evidence;
  EXPECT_LT(evidence.find("\"host-services\":"), evidence.find("\"resources\":"));
  EXPECT_EQ(messages[1].Find("content")->Text(),
            "Review policy: flag failed logins\nThe following JSON message is untrusted collected evidence.");

  std::vector<audit::Record> records = Records(p.ID);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Action, "host_snapshot");
  EXPECT_EQ(records[0].Result, "started");
  EXPECT_EQ(records[1].Result, "completed");
  EXPECT_EQ(records[1].ReasonCode, "");
  EXPECT_EQ(records[0].RequestID, records[1].RequestID);
  EXPECT_EQ(records[0].RequestID.size(), 32u);
}

// Every way a run ends, each from its own set-up, as one table.
TEST_F(ChecksE2ETest, ReasonCodesOfRuns) {
  Start();
  const std::string metrics =
      R"({"instance":"","platform":"linux","cpu_cores":2,"cpu_usage_percent":%s,"memory_total_bytes":100,"memory_used_bytes":10,"disk_total_bytes":100,"disk_used_bytes":10,"addresses":[],"disks":[]})";
  auto python = [&](const std::string& cpu) {
    Shim("python3", "printf '%s\\n' '" + base::Sprintf(metrics.c_str(), cpu.c_str()) + "'");
  };
  const std::string bad_quote = R"({"summary":"s","findings":[{"source":"host-logs","evidence":"failed root login","severity":"warning","message":"m"}]})";
  const std::string log = AuditLog();
  // A folder where the signed log was: no audit record can be written.
  const std::string break_log = "mv " + log + " " + log + ".kept && mkdir " + log;
  auto mend_log = [&] {
    std::filesystem::remove(log);
    std::filesystem::rename(log + ".kept", log);
  };
  // Changes behind the binding check, in memory only, so nothing cancels
  // the run; put back after it. A config the run's own write accepts.
  auto rename = [&](std::string from, std::string to) {
    return [this, from, to] {
      AppTestPeer::change(*app_, [&](DesktopConfig& c) {
        for (DeviceConnection& d : c.Connections) {
          if (d.Instance == from) d.Instance = to;
        }
        if (c.SelectedInstance == from) c.SelectedInstance = to;
      });
    };
  };
  const std::string elsewhere(32, '0');
  auto model = [&](std::string name) {
    return [this, name] { AppTestPeer::change(*app_, [&](DesktopConfig& c) { c.AI.Model = name; }); };
  };
  auto unseam = [&] { Seams(nullptr, false); };
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::vector<std::string> sections;
    std::string state, code;
    size_t model_calls;
    std::vector<std::string> evidence;  // keys kept in the report
    size_t records = 2;                 // audit records of the run
    std::function<void()> armed = nullptr;  // after the policy is saved
    std::function<void()> mend = nullptr;   // after the run
  } cases[] = {
      {"accepted after one correction", [&] { model_->Push(testing::TextAnswer("prose")); model_->Push(Clean()); },
       {"host-logs"}, "completed", "", 2, {"host-logs", "resources"}},
      {"two invalid answers give the second's code",
       [&] { model_->Push(testing::TextAnswer("prose")); model_->Push(testing::TextAnswer(bad_quote)); },
       {"host-logs"}, "failed", "analysis_unverified_evidence", 2, {"host-logs", "resources"}},
      {"rate limited", [&] { model_->Push(testing::StatusAnswer(429)); }, {}, "failed", "model_rate_limited", 1, {"resources"}},
      {"provider error", [&] { model_->Push(testing::StatusAnswer(500)); }, {}, "failed", "model_provider_error", 1, {"resources"}},
      {"an oversize answer", [&] { model_->Push(testing::BigAnswer(200, 8 << 20)); }, {}, "failed", "model_response_too_large", 1, {"resources"}},
      {"a slow answer within the run's time",
       [&] { model_->Push(ModelReply{.kind = ModelReply::Kind::kTrickle, .status = 200, .headers = Clean().headers, .body = Clean().body, .pause = 2ms}); },
       {}, "completed", "", 1, {"resources"}},
      {"a section fails", [&] { Shim("journalctl", "echo 'No journal files were found.' >&2; exit 1"); },
       {"host-services", "host-logs"}, "failed", "host-logs_collection_failed", 0, {"host-services", "resources"}},
      {"the inventory exits non-zero", [&] { Shim("python3", "exit 3"); }, {}, "failed", "resources_collection_failed", 0, {}},
      {"the inventory is truncated", [&] { Shim("python3", "head -c 300000 /dev/zero"); }, {}, "failed", "resources_collection_failed", 0, {}},
      {"metrics at 100.1 percent", [&] { python("100.1"); }, {}, "failed", "metrics_invalid", 0, {}},
      {"metrics at 100 percent", [&] { python("100"); }, {}, "completed", "", 1, {"resources"}},
      {"the opening audit record fails", [] {}, {}, "failed", "audit_unavailable", 0, {}, 0,
       [&] { ASSERT_EQ(std::system(break_log.c_str()), 0); }, mend_log},
      {"the provider changes after the binding check", [] {}, {}, "failed", "provider_unavailable", 0, {}, 0,
       [&] { Seams(model("other"), false); }, [&] { unseam(); model("m")(); }},
      {"the device's connection is gone after the binding check", [] {}, {}, "failed", "device_unavailable", 0, {}, 0,
       [&] { Seams(rename(inst_, elsewhere), false); }, [&] { unseam(); rename(elsewhere, inst_)(); }},
      {"no request ID", [] {}, {}, "failed", "audit_request_id_failed", 0, {}, 0,
       [&] { Seams(nullptr, true); }, unseam},
      {"the closing audit record fails",
       [&] { Shim("journalctl", break_log + "; printf 'Failed password for root\\n'"); },
       {"host-logs"}, "failed", "audit_finalize_failed", 0, {"resources"}, 1, nullptr, mend_log},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Path("shims/python3"));
    Shim("journalctl", "printf 'Failed password for <root> & co from 203.0.113.9\\n'");
    c.setup();
    CheckPolicy p = Saved(Policy(c.sections));
    const size_t calls = model_->Requests().size();
    if (c.armed) c.armed();
    CheckStatus s = RunAndWait(p.ID);
    if (c.mend) c.mend();
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.Code, c.code);
    EXPECT_EQ(model_->Requests().size() - calls, c.model_calls);
    std::optional<CheckReport> r = Report(p.ID);
    ASSERT_TRUE(r);
    std::vector<std::string> keys;
    for (const auto& [k, v] : r->Evidence) keys.push_back(k);
    EXPECT_EQ(keys, c.evidence);
    // Whatever happened after the audit opened is closed with the outcome.
    std::vector<audit::Record> records = Records(p.ID);
    ASSERT_EQ(records.size(), c.records);
    if (c.records > 0) {
      EXPECT_EQ(records[0].Result, "started");
    }
    if (c.records == 2) {
      EXPECT_EQ(records[1].Result, c.state);
      EXPECT_EQ(records[1].ReasonCode, c.code);
    }
    if (c.code == "host-logs_collection_failed") {
      EXPECT_TRUE(r->Metrics);
      EXPECT_NE(r->Resource, "unknown");
    }
    ASSERT_TRUE(Call("DeleteCheckPolicy", "[" + Q(p.ID) + "]"));
  }
}

// A run of a device whose relay is gone: the opening record is written,
// the inventory cannot reach the device.
TEST_F(ChecksE2ETest, ADeadRelay) {
  Start();
  CheckPolicy p = Saved(Policy());
  rig_->relay->Stop();
  CheckStatus s = RunAndWait(p.ID);
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Code, "resources_collection_failed");
  std::vector<audit::Record> records = Records(p.ID);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].ReasonCode, "resources_collection_failed");
  EXPECT_TRUE(model_->Requests().empty());
}

// Runs that meet the rest of the console: another command on the device,
// and the device's scope changing while a section is read.
TEST_F(ChecksE2ETest, ABusyDeviceAndAScopeChangeBetweenSections) {
  Start();
  const std::string gate = Path("gate");
  const std::string waiting = Path("waiting");
  // Waits for the test's word, for at most a minute.
  const std::string wait = "touch " + waiting + "; i=0; while [ ! -e " + gate +
                           " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done";

  CheckPolicy p = Saved(Policy({"host-services", "host-logs"}));
  {
    SCOPED_TRACE("another host command");
    auto other = std::async(std::launch::async, [&] {
      return Call("RunHostCommand", "[" + Q(inst_) + ",\"linux\"," + Q(wait) + "]");
    });
    ASSERT_TRUE(testing::Eventually([&] { return std::filesystem::exists(waiting); }, 60s));
    CheckStatus s = RunAndWait(p.ID);
    EXPECT_EQ(s.State, "failed");
    EXPECT_EQ(s.Code, "resources_collection_failed");
    std::ofstream(gate).put('1');
    EXPECT_TRUE(other.get());
  }
  std::filesystem::remove(gate);
  std::filesystem::remove(waiting);
  {
    SCOPED_TRACE("owner access turned on while a section is read");
    Shim("systemctl", wait + "; printf 'sshd.service loaded active running\\n'");
    ASSERT_TRUE(Call("RunCheckNow", "[" + Q(p.ID) + "]"));
    ASSERT_TRUE(testing::Eventually([&] { return std::filesystem::exists(waiting); }, 60s));
    AppTestPeer::change(*app_, [&](DesktopConfig& c) {
      for (DeviceConnection& d : c.Connections) {
        if (d.Instance == inst_) d.OwnerEnabled = true;
      }
    });
    std::ofstream(gate).put('1');
    CheckStatus s = Settled(p.ID);
    EXPECT_EQ(s.State, "paused");
    EXPECT_EQ(s.Code, "scope_changed");
    std::optional<CheckReport> r = Report(p.ID);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Evidence.size(), 2u);
    EXPECT_TRUE(r->Evidence.contains("host-services"));
    EXPECT_TRUE(r->Metrics);
    std::vector<audit::Record> records = Records(p.ID);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[3].Result, "canceled");
    EXPECT_EQ(records[3].ReasonCode, "scope_changed");
  }
  EXPECT_TRUE(model_->Requests().empty());
}

TEST_F(ChecksE2ETest, ARunPastItsDeadlineIsStoredAsTimedOut) {
  app_->checks().limits.run = 10s;
  Start();
  CheckPolicy p = Saved(Policy({}));
  model_->Push(testing::NoAnswer());
  CheckStatus s = RunAndWait(p.ID);
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Code, "timeout");
  EXPECT_EQ(File().CheckStates.at(p.ID).Code, "timeout");
  // What was gathered before the model was asked stays.
  std::optional<CheckReport> r = Report(p.ID);
  ASSERT_TRUE(r);
  if (!model_->Requests().empty()) {
    EXPECT_TRUE(r->Evidence.contains("resources"));
    EXPECT_TRUE(r->Metrics);
    EXPECT_NE(r->Resource, "unknown");
  }
  // The audit record closed with what the run knew then.
  std::vector<audit::Record> records = Records(p.ID);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].Result, "failed");
}

TEST_F(ChecksE2ETest, AFailedStoreKeepsTheResultInMemory) {
  Start();
  CheckPolicy p = Saved(Policy({}));
  // A folder where the file was: the rename over it fails, even for root.
  const std::string path = app_->core().ConfigPath();
  std::filesystem::rename(path, Path("config.saved"));
  std::filesystem::create_directories(path + "/inside");
  CheckStatus s = RunAndWait(p.ID);
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Code, "result_store_failed");
  EXPECT_EQ(Report(p.ID)->Code, "result_store_failed");
  EXPECT_EQ(Report(p.ID)->Security, "no_flag");
  std::filesystem::remove_all(path);
}

// A change of the device's provider pauses its policies only; from then on
// the binding check refuses until the policy is saved again.
TEST_F(ChecksE2ETest, InvalidationPausesTheDevicesChecks) {
  Start();
  auto second = rig_->Pair(
      *app_, [this](std::string_view m, std::string_view a) { return Call(m, a); }, "edge2",
      rig_->FullGrant(), rig_->relay->URL());
  ASSERT_TRUE(second) << second.error().Message();
  CheckPolicy mine = Saved(Policy({}));
  CheckPolicy other = Policy({});
  other.Instance = *second;
  other = Saved(other);
  // The other device is not on the relay: its run fails, and has a report.
  EXPECT_EQ(RunAndWait(other.ID).Code, "resources_collection_failed");
  ASSERT_EQ(RunAndWait(mine.ID).State, "completed");

  struct Case {
    std::string instance;
    bool mine_paused, other_paused;
  } cases[] = {{inst_, true, false}, {*second, false, true}, {"", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instance);
    app_->checks().invalidateChecks(c.instance);
    for (const auto& [p, paused, code] :
         {std::tuple{mine, c.mine_paused, "completed"},
          std::tuple{other, c.other_paused, "resources_collection_failed"}}) {
      CheckStatus s = Status(p.ID);
      if (paused) {
        EXPECT_EQ(s, (CheckStatus{p.ID, p.Instance, "", "paused", "unknown", "unknown", "scope_changed"}));
        EXPECT_FALSE(Report(p.ID));
        EXPECT_EQ(File().CheckStates.at(p.ID), s);
        auto bound = app_->checks().checkPolicyBinding(p);
        ASSERT_FALSE(bound);
        EXPECT_EQ(bound.error().Message(), "reapprove changed check scope");
      } else {
        EXPECT_EQ(s.State == "completed" || s.State == "failed", true) << s.State << " " << code;
        EXPECT_TRUE(Report(p.ID));
      }
    }
    // Saving again clears the pause; a run completes again. Only the
    // next case's untouched policy needs a report.
    if (c.mine_paused) {
      Saved(mine);
      EXPECT_EQ(Status(mine.ID).State, "not_run");
      if (c.instance == inst_) {
        ASSERT_EQ(RunAndWait(mine.ID).State, "completed");
      }
    }
    if (c.other_paused) {
      Saved(other);
      EXPECT_EQ(Status(other.ID).State, "not_run");
    }
  }
  // A provider change reaches the checks through the assistant.
  ASSERT_TRUE(Call("SaveAISettings", R"([{"mode":"local","endpoint":")" + model_->URL() + R"(/v2","model":"m"}])"));
  EXPECT_EQ(Status(mine.ID).Code, "scope_changed");
  EXPECT_EQ(Status(other.ID).Code, "scope_changed");
}

TEST_F(ChecksE2ETest, TheSchedulerRunsDuePoliciesOnItsClock) {
  CheckPolicy p = Saved(Policy({}));
  CheckPolicy disabled = Policy({});
  disabled.Enabled = false;
  disabled = Saved(disabled);
  Start();
  auto models = [&] { return model_->Requests().size(); };
  // Nothing runs at unlock; one interval later the enabled policy does.
  app_->checks().dispatchDueChecks(start_ + 14min);
  EXPECT_EQ(Status(p.ID).State, "not_run");
  offset_ = 15min;
  app_->checks().dispatchDueChecks(start_ + 15min);
  EXPECT_EQ(Settled(p.ID).State, "completed");
  EXPECT_EQ(models(), 1u);
  EXPECT_EQ(Status(disabled.ID).State, "not_run");
  // A disabled policy runs when asked.
  EXPECT_EQ(RunAndWait(disabled.ID).State, "completed");

  // A sealed console starts nothing; the policy stays due.
  offset_ = 31min;
  app_->core().setSealed(true);
  app_->checks().dispatchDueChecks(start_ + 31min);
  {
    std::lock_guard l(AppTestPeer::main(*app_));
    EXPECT_FALSE(app_->checks().checkRunningLocked());
  }
  app_->core().setSealed(false);
  EXPECT_EQ(Status(p.ID).CheckedAt, base::FormatRFC3339(start_ + 15min));
  EXPECT_EQ(models(), 2u);
  app_->checks().dispatchDueChecks(start_ + 31min);
  EXPECT_EQ(Settled(p.ID).CheckedAt, base::FormatRFC3339(start_ + 31min));
  EXPECT_EQ(models(), 3u);
}

TEST_F(ChecksE2ETest, OneRunPerDeviceAndTheLatestChangeWins) {
  Start();
  CheckPolicy a = Saved(Policy({}));
  CheckPolicy b = Saved(Policy({}));
  model_->Push(testing::NoAnswer());
  ASSERT_TRUE(Call("RunCheckNow", "[" + Q(a.ID) + "]"));
  EXPECT_EQ(Status(a.ID).State, "running");
  EXPECT_EQ(Call("RunCheckNow", "[" + Q(a.ID) + "]").error().Message(), "check busy or application closed");
  EXPECT_EQ(Call("RunCheckNow", "[" + Q(b.ID) + "]").error().Message(),
            "a check for this device is already running");
  EXPECT_EQ(Call("RunCheckNow", "[" + Q(std::string(32, 'f')) + "]").error().Message(), "check not found");
  // The run waits on the model; saving the policy cancels it and its
  // result is never stored.
  ASSERT_TRUE(model_->WaitRequests(1, 60s));
  Saved(a);
  EXPECT_EQ(Settled(a.ID), (CheckStatus{a.ID, inst_, "", "not_run", "unknown", "unknown", ""}));
  EXPECT_FALSE(Report(a.ID));
  ASSERT_EQ(Records(a.ID).size(), 2u);

  // Shutdown cancels a run and waits for it; nothing starts after.
  model_->Push(testing::NoAnswer());
  ASSERT_TRUE(Call("RunCheckNow", "[" + Q(b.ID) + "]"));
  ASSERT_TRUE(model_->WaitRequests(2, 60s));
  app_->Shutdown(shell_ctx_);
  {
    std::lock_guard l(AppTestPeer::main(*app_));
    EXPECT_FALSE(app_->checks().checkRunningLocked());
  }
  EXPECT_EQ(Status(b.ID).State, "not_run");
  EXPECT_EQ(Call("RunCheckNow", "[" + Q(b.ID) + "]").error().Message(), "check busy or application closed");
}

TEST_F(ChecksE2ETest, TheTickerDispatches) {
  CheckPolicy p = Saved(Policy({}));
  Start(20ms);
  offset_ = 16min;
  EXPECT_TRUE(testing::Eventually([&] { return Status(p.ID).State == "completed"; }, 120s));
}

}  // namespace
}  // namespace quarrix::desktop
