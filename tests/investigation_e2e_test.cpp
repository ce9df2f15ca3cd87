// Fleet investigations end to end: investigate tasks through the page's
// methods against three test devices over the loopback relay (the host
// collectors run for real), the scripted model server and the CVE
// database's stand-in. The model's assessments are scripted after each
// round, once the evidence identifiers they cite exist.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/app.h"
#include "internal/desktop/test_support.h"
#include "testing/cvedb/cvedb.h"
#include "testing/eventually.h"
#include "testing/services/modelserver.h"
#include "tests/rig/metrics_rig.h"

namespace quarrix::desktop {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

std::string Q(std::string_view s) {
  std::string out;
  base::AppendJSONString(out, s);
  return out;
}

std::string Check(const std::string& inst, std::string_view kind, std::string_view query,
                  std::string_view layer, std::string_view section = "") {
  return base::ToJSON(fleetInvestigationCheck{inst, std::string(kind), std::string(query),
                                              std::string(layer), std::string(section)});
}

std::string Plan(std::string_view goal, const std::vector<std::string>& questions,
                 const std::vector<std::string>& checks) {
  std::string c;
  for (const std::string& x : checks) c += (c.empty() ? "" : ",") + x;
  return "{\"goal\":" + Q(goal) + ",\"questions\":" + base::ToJSON(questions) + ",\"checks\":[" +
         c + "]}";
}

class InvestigationE2ETest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(CompilePatterns());
    auto started = testing::ModelServer::Start({});
    ASSERT_TRUE(started) << started.error().Message();
    model_ = std::move(*started);
    auto db = testing::CVEDB::Start({});
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    AppOptions opts;
    opts.advisoryHost = db_->Authority();
    auto roots = tls::tlsclient::RootPool::FromPEM(db_->CAPEM());
    ASSERT_TRUE(roots);
    opts.advisoryRoots = *roots;
    opts.hooks.invalidateChecks = [](App& a, const std::string& instance) {
      a.checks().invalidateFleetReview(instance);
    };
    auto rig = MetricsRig::Start(dir_.path(), 3, std::move(opts));
    ASSERT_TRUE(rig) << rig.error().Message();
    rig_ = std::move(*rig);
    auto saved = rig_->Call(
        "SaveAISettings",
        "[{\"mode\":\"local\",\"endpoint\":" + Q(model_->URL() + "/v1") + ",\"model\":\"m\"}]");
    ASSERT_TRUE(saved) << saved.error().Message();
    rig_->app->checks().taskLimits.checkpointTick = 5ms;
    // The real collector; after each round the test's script for the
    // model's assessment, which sees the evidence as it stands.
    App& app = *rig_->app;
    app.checks().fleetInvestigate = [this, &app](const base::Context& ctx,
                                                 const std::shared_ptr<FleetTask>& job) {
      Investigations& inv = app.investigations();
      inv.runFleetInvestigationWithCollector(
          ctx, job,
          [&](const base::Context& c, const std::shared_ptr<FleetTask>& j,
              const std::vector<fleetInvestigationCheck>& batch) {
            size_t round = 0;
            {
              std::lock_guard l(mu_);
              batches_.push_back(batch);
              round = batches_.size();
            }
            if (before_round_) before_round_(round);
            inv.collectInvestigationBatch(c, j, batch);
            std::vector<FleetEvidence> evidence;
            {
              std::lock_guard lock(app.core().mu);
              evidence = j->view.Investigation->Evidence.value_or(std::vector<FleetEvidence>{});
              std::lock_guard l(mu_);
              gaps_ = j->investigationGaps;
            }
            if (after_round_) after_round_(evidence);
          });
    };
  }

  void TearDown() override {
    model_->Stop();
    rig_.reset();
    db_->Stop();
  }

  const std::string& Inst(size_t i) const { return rig_->instances[i]; }

  FleetReview View(std::string_view method, std::string_view args) {
    auto got = rig_->Call(method, args);
    EXPECT_TRUE(got) << method << ": " << got.error().Message();
    FleetReview view;
    if (got) {
      EXPECT_TRUE(base::FromJSON(*got, view)) << *got;
    }
    return view;
  }
  FleetReview Current() { return View("GetFleetReview", "[]"); }
  std::string Start(std::string_view instruction, size_t devices = 3) {
    std::string list;
    for (size_t i = 0; i < devices; i++) list += (i ? "," : "") + Q(Inst(i));
    FleetReview prepared = View("PrepareFleetReview",
                                "[{\"mode\":\"investigate\",\"instances\":[" + list +
                                    "],\"sections\":[],\"instruction\":" + Q(instruction) + "}]");
    EXPECT_EQ(prepared.State, "awaiting_approval");
    EXPECT_TRUE(prepared.SummaryModel.has_value());
    FleetReview started = View("StartFleetReview", "[" + Q(prepared.ID) + "]");
    EXPECT_EQ(started.State, "running");
    return prepared.ID;
  }
  FleetReview Finished() {
    EXPECT_TRUE(Eventually(
        [&] {
          const std::string s = Current().State;
          return s != "running" && s != "validating";
        },
        120s));
    FleetReview v = Current();
    if (v.State == "running") ADD_FAILURE() << base::ToJSONIndent(v, "", " ");
    return v;
  }

  // The AI tool records of one request, oldest first.
  std::vector<audit::Record> Records(const std::string& request_id) {
    auto all = rig_->app->core().currentClient()->Audit(1000);
    EXPECT_TRUE(all) << all.error().Message();
    std::vector<audit::Record> out;
    for (const audit::Record& r : all.value_or(std::vector<audit::Record>{})) {
      if (r.Type == "ai-tool" && r.RequestID == request_id) out.push_back(r);
    }
    std::sort(out.begin(), out.end(),
              [](const audit::Record& a, const audit::Record& b) { return a.Sequence < b.Sequence; });
    return out;
  }

  // A python3 on the devices that answers software probes at once, and
  // holds the query "gate" until the file "go" exists (bounded).
  void ShimProbes() {
    const std::string shims = dir_.path() + "/shims";
    std::filesystem::create_directories(shims);
    ASSERT_TRUE(base::WriteFileAtomic(
        shims + "/python3",
        base::AsBytes("#!/bin/sh\n"
                      "case \"$3\" in\n"
                      "  gate) i=0; while [ ! -e " + dir_.path() + "/go ] && [ $i -lt 1200 ]; do\n"
                      "          sleep 0.05; i=$((i+1)); done; echo ok ;;\n"
                      "  *) echo ok ;;\n"
                      "esac\n"),
        {.mode = 0700}));
    rig_->shell->SetExecEnvironment({.path_first = shims, .extra = {}});
  }

  // Waits until the run has written its end (the task state alone may be a
  // stop's, written before the run ends).
  FleetReview Ended() {
    EXPECT_TRUE(Eventually(
        [&] {
          FleetReview v = Current();
          return v.Investigation &&
                 (v.Investigation->Phase == "finished" || v.Investigation->Phase == "incomplete");
        },
        120s));
    return Current();
  }

  std::vector<std::vector<fleetInvestigationCheck>> Batches() {
    std::lock_guard l(mu_);
    return batches_;
  }
  std::vector<std::string> Gaps() {
    std::lock_guard l(mu_);
    return gaps_;
  }
  void Reset() {
    std::lock_guard l(mu_);
    batches_.clear();
    gaps_.clear();
  }

  TempDir dir_;
  std::unique_ptr<testing::ModelServer> model_;
  std::unique_ptr<testing::CVEDB> db_;
  std::unique_ptr<MetricsRig> rig_;
  std::function<void(const std::vector<FleetEvidence>&)> after_round_;
  std::function<void(size_t round)> before_round_;  // on the run's thread, before collecting
  std::mutex mu_;
  std::vector<std::vector<fleetInvestigationCheck>> batches_;
  std::vector<std::string> gaps_;  // the run's gaps after the latest round's collection
};

// The owner's question about three devices, three rounds: software
// completion, an automatic advisory, findings checked against the evidence,
// rejected and over-budget follow-ups, and the finish.
TEST_F(InvestigationE2ETest, ThreeRoundsOverThreeDevices) {
  model_->Push(testing::TextAnswer(Plan(
      "找出运行有漏洞 openssl 的设备", {"哪些设备安装了 openssl？"},
      {Check(Inst(0), "software", "openssl", "packages"),
       Check(Inst(1), "snapshot", "", "", "host-resources")})));
  int round = 0;
  after_round_ = [&](const std::vector<FleetEvidence>& evidence) {
    round++;
    const FleetEvidence* own = nullptr;
    for (const FleetEvidence& e : evidence) {
      if (e.Instance == Inst(0) && e.OK && !own) own = &e;
    }
    std::string findings = "[]";
    if (own) {
      const std::string quote = own->Text.substr(0, 12);
      findings = "[" +
                 base::ToJSON(FleetFinding{Inst(0), "q", "装有 openssl", "supported", {own->ID}, quote}) +
                 "," +
                 base::ToJSON(FleetFinding{Inst(1), "q", "借用别的设备", "supported", {own->ID}, quote}) +
                 "]";
    }
    std::string followups = "[]";
    if (round == 1) {
      followups = "[" + Check(std::string(32, 'f'), "software", "openssl", "packages") + "," +
                  Check(Inst(2), "exec", "id", "") + "]";
    } else if (round == 2) {
      followups = "[" + Check(Inst(2), "snapshot", "", "", "host-network") + "]";
    } else {
      followups = "[" + Check(Inst(2), "snapshot", "", "", "host-firewall") + "]";
    }
    model_->Push(testing::TextAnswer("{\"findings\":" + findings +
                                     ",\"unknowns\":[\"版本待核\"],\"followups\":" + followups +
                                     ",\"summary\":\"第 " + std::to_string(round) + " 轮\"}"));
  };
  Start("哪些设备运行有漏洞的 openssl？");
  FleetReview done = Finished();

  ASSERT_TRUE(done.Investigation) << base::ToJSON(done);
  const FleetInvestigation& inv = *done.Investigation;
  EXPECT_EQ(done.State, "partial");
  EXPECT_EQ(done.Code, "");
  EXPECT_EQ(done.SummaryState, "completed");
  EXPECT_EQ(inv.Phase, "finished");
  EXPECT_EQ(inv.Round, 3);
  EXPECT_EQ(inv.Explanation, "第 3 轮");

  // Round 1: the plan, a package lookup of openssl on the two devices the
  // plan left out, and the advisory; later rounds widen the layers.
  std::vector<std::vector<fleetInvestigationCheck>> batches;
  {
    std::lock_guard l(mu_);
    batches = batches_;
  }
  ASSERT_EQ(batches.size(), 3u);
  std::vector<std::string> first;
  for (const auto& c : batches[0]) first.push_back(investigationCheckKey(c));
  EXPECT_EQ(first, (std::vector<std::string>{
                       Check(Inst(0), "software", "openssl", "packages"),
                       Check(Inst(1), "snapshot", "", "", "host-resources"),
                       Check(Inst(1), "software", "openssl", "packages"),
                       Check(Inst(2), "software", "openssl", "packages"),
                       Check("", "advisory", "openssl", "")}));
  EXPECT_EQ(batches[1].size(), 9u);  // three more layers on each device
  ASSERT_EQ(batches[2].size(), 1u);  // the model's follow-up of round 2
  EXPECT_EQ(batches[2][0].Section, "host-network");

  // The advisory went to the stand-in, once.
  const auto requests = db_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].refusal, "");
  size_t advisories = 0;
  for (const FleetEvidence& e : *inv.Evidence) {
    if (e.Kind != "advisory") continue;
    advisories++;
    EXPECT_TRUE(e.OK) << e.Text;
    EXPECT_NE(e.Text.find("\"host_affected_verified\":false"), std::string::npos);
  }
  EXPECT_EQ(advisories, 1u);
  EXPECT_EQ(inv.Evidence->size(), 5u + 9u + 1u);

  // Findings: the first device's stands; the second's cites another
  // device's evidence and falls back; the third gets the placeholder.
  ASSERT_EQ(inv.Findings->size(), 3u);
  EXPECT_EQ((*inv.Findings)[0].Status, "supported");
  EXPECT_EQ((*inv.Findings)[1].Instance, Inst(1));
  EXPECT_EQ((*inv.Findings)[1].Status, "unknown");
  EXPECT_TRUE((*inv.Findings)[1].EvidenceIDs.empty());
  EXPECT_EQ((*inv.Findings)[1].Answer, "证据不足或引用未通过核对。借用别的设备");
  EXPECT_EQ((*inv.Findings)[2].Question, "任务覆盖");
  EXPECT_EQ(done.Summary, "调查 3 台；1 台取得有据推断。已采集不等于问题全部查清；请对照事实、来源和未知项。");

  // The run's gaps, then the model's unknowns; the two rejected follow-ups
  // of round 1 add one gap each, the follow-up left after round 3 another.
  std::vector<std::string> want = {"补查被拒绝：超出已批准设备或固定探针范围。",
                                   "补查被拒绝：超出已批准设备或固定探针范围。"};
  // Adjacent repeats collapse at the finish.
  want.pop_back();
  want.push_back("版本待核");
  want.push_back("已达到三轮调查预算；剩余补查未执行，不能据此判定安全或未安装。");
  std::vector<std::string> head(inv.Unknowns->begin(),
                                inv.Unknowns->begin() + std::min(inv.Unknowns->size(), want.size()));
  EXPECT_EQ(head, want);

  // Every device answered: its report "partial" with the count.
  for (const FleetReviewDevice& row : done.rows()) {
    EXPECT_EQ(row.Report.State, "partial") << row.Name;
    EXPECT_TRUE(row.Report.Summary.starts_with("已收到 ")) << row.Report.Summary;
    ASSERT_TRUE(row.Task) << row.Name;
    EXPECT_FALSE(row.Task->ToolResults.empty());
  }
  EXPECT_TRUE(done.Analysis.starts_with("调查范围：3 台。")) << done.Analysis;
  EXPECT_LE(rig_->shell->PeakExecs(), 2u);  // two device workers, one probe each
  // Seen at each device: its probes one after another.
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(rig_->PeakDeviceStreams(i), 1u) << i;
  // Each probe's two records in the signed log, under this task.
  size_t audited = 0;
  for (const FleetReviewDevice& row : done.rows()) {
    ASSERT_TRUE(row.Task);
    for (const AIToolResult& r : row.Task->ToolResults) {
      std::vector<audit::Record> got = Records(r.ID);
      ASSERT_EQ(got.size(), 2u) << r.Name;
      EXPECT_EQ(got[0].Result, "started");
      EXPECT_EQ(got[0].Action, r.Name);
      EXPECT_TRUE(got[0].Resource.starts_with(done.ID + "/")) << got[0].Resource;
      EXPECT_EQ(got[1].Result, r.OK ? "completed" : "failed") << r.Name;
      EXPECT_EQ(got[1].Resource, got[0].Resource);
      audited++;
    }
  }
  EXPECT_EQ(audited, 5u - 1u + 9u + 1u);  // every device probe; the advisory is no tool call
  EXPECT_FALSE(inv.Coverage->empty());

  // The model saw the plan input, then three assessments with their round.
  const auto sent = model_->Requests();
  ASSERT_EQ(sent.size(), 4u);
  for (size_t i = 1; i < 4; i++) {
    auto body = base::ParseJSON(sent[i].body);
    ASSERT_TRUE(body);
    auto input = base::ParseJSON(body->Find("messages")->Items()[1].Find("content")->Text());
    ASSERT_TRUE(input);
    EXPECT_EQ(input->Find("round")->Text(), std::to_string(i));
    EXPECT_EQ(input->Find("total_evidence")->Text(), input->Find("included_evidence")->Text());
  }
}

// Plans the run refuses, and replies at the exchange's bound.
TEST_F(InvestigationE2ETest, PlansThatEndTheRun) {
  std::vector<std::string> many;
  for (int i = 0; i < 85; i++) many.push_back(Check(Inst(0), "software", "p" + std::to_string(i), "packages"));
  const std::string one = Check(Inst(0), "software", "openssl", "packages");
  auto padded_goal = [&](size_t total) {  // a plan reply of exactly total bytes
    const std::string shell = Plan("", {"q"}, {one});
    return Plan(std::string(total - shell.size(), 'g'), {"q"}, {one});
  };
  struct Case {
    std::string name, reply, code, cause;
  } cases[] = {
      {"no check", Plan("g", {"q"}, {}), "invalid_plan", "invalid bounded plan"},
      {"85 checks", Plan("g", {"q"}, many), "invalid_plan", "invalid bounded plan"},
      {"9 questions", Plan("g", std::vector<std::string>(9, "q"), {one}), "invalid_plan", "invalid bounded plan"},
      {"empty goal", Plan("", {"q"}, {one}), "invalid_plan", "invalid bounded plan"},
      {"601-byte question", Plan("g", {std::string(601, 'q')}, {one}), "invalid_plan", "invalid plan question"},
      {"a device outside the task", Plan("g", {"q"}, {Check(std::string(32, 'f'), "software", "openssl", "packages")}),
       "invalid_plan", "investigation target outside approved fleet"},
      {"a command", Plan("g", {"q"}, {Check(Inst(0), "exec", "cat /etc/shadow", "")}),
       "invalid_plan", "unsupported investigation check; commands are not accepted"},
      {"an unknown member", R"({"goal":"g","questions":["q"],"checks":[],"steps":[]})",
       "plan_unavailable", "invalid structured investigation response"},
      // 98,304 bytes decode (the goal is then over its own bound); one more does not.
      {"a reply of 98304 bytes", padded_goal(98304), "invalid_plan", "invalid bounded plan"},
      {"a reply of 98305 bytes", padded_goal(98305), "plan_unavailable", "investigation model output too large"},
  };
  for (const Case& c : cases) {
    model_->Push(testing::TextAnswer(c.reply));
    Start("look at openssl");
    FleetReview done = Finished();
    EXPECT_EQ(done.State, "partial") << c.name;
    EXPECT_EQ(done.Code, c.code) << c.name;
    EXPECT_EQ(done.SummaryState, "failed") << c.name;
    EXPECT_EQ(done.Summary, "调查未完整完成，已取得证据保留；没有重放或变更主机。") << c.name;
    ASSERT_TRUE(done.Investigation) << c.name;
    EXPECT_EQ(done.Investigation->Phase, "incomplete") << c.name;
    EXPECT_EQ(base::ToJSON(done.Investigation->Unknowns), base::ToJSON(std::vector<std::string>{"协调器未完成：" + c.cause})) << c.name;
    EXPECT_FALSE(done.Investigation->Evidence.has_value()) << c.name;  // made by the failure
    for (const FleetReviewDevice& row : done.rows()) EXPECT_EQ(row.Report.State, "partial") << c.name;
  }
  EXPECT_TRUE(db_->Requests().empty());
}

// The collector's outputs, from a stand-in software probe on the device: a
// non-zero exit fails the probe without stopping the device, and 30,000
// bytes of output give 24,576 bytes of text marked as cut.
TEST_F(InvestigationE2ETest, ProbeFailuresAndLongOutputs) {
  const std::string shims = dir_.path() + "/shims";
  std::filesystem::create_directories(shims);
  ASSERT_TRUE(base::WriteFileAtomic(
      shims + "/python3",
      base::AsBytes(std::string("#!/bin/sh\n"
                                "case \"$3\" in\n"
                                "  failing) echo no >&2; exit 3 ;;\n"
                                "  bigout) head -c 30000 /dev/zero | tr '\\0' x ;;\n"
                                "  *) echo ok ;;\n"
                                "esac\n")),
      {.mode = 0700}));
  rig_->shell->SetExecEnvironment({.path_first = shims, .extra = {}});
  model_->Push(testing::TextAnswer(Plan("g", {"q"},
                                        {Check(Inst(0), "software", "bigout", "packages"),
                                         Check(Inst(0), "software", "failing", "packages")})));
  after_round_ = [&](const std::vector<FleetEvidence>&) {
    model_->Push(testing::TextAnswer(R"({"findings":[],"unknowns":[],"followups":[],"summary":"s"})"));
  };
  Start("look", 1);
  FleetReview done = Finished();
  ASSERT_TRUE(done.Investigation);
  const FleetInvestigation& inv = *done.Investigation;
  EXPECT_EQ(done.State, "partial");
  // Round 1 the plan's two; round 2 four more layers (two over budget);
  // round 3 the last two.
  ASSERT_EQ(inv.Evidence->size(), 8u);
  size_t big = 0, failed = 0;
  for (const FleetEvidence& e : *inv.Evidence) {
    if (e.Query == "bigout") {
      big++;
      EXPECT_TRUE(e.OK);
      EXPECT_TRUE(e.Truncated);
      EXPECT_EQ(e.Text, std::string(24576, 'x'));
    } else {
      failed++;
      EXPECT_FALSE(e.OK);
      EXPECT_FALSE(e.Truncated);
    }
  }
  EXPECT_EQ(big, 4u);
  EXPECT_EQ(failed, 4u);
  ASSERT_TRUE(done.rows()[0].Task);
  ASSERT_EQ(done.rows()[0].Task->ToolResults.size(), 8u);
  EXPECT_EQ(done.rows()[0].Task->ToolResults[1].Outcome, "command_failed");
  EXPECT_EQ(done.rows()[0].Task->ToolResults[1].Name, "host_probe");
  for (const std::string& u : *inv.Unknowns) {
    EXPECT_EQ(u.find("连接、身份或授权未就绪"), std::string::npos) << u;
  }
  EXPECT_EQ(std::count(inv.Unknowns->begin(), inv.Unknowns->end(),
                       "部分补查因重复或预算限制未执行；相应结论仍需核对。"),
            1);  // two gaps in a row, collapsed at the finish
  // Coverage: the long output is cut, so its rows stay unknown.
  for (const FleetCoverage& row : *inv.Coverage) EXPECT_EQ(row.Status, "unknown");
}

// A task cancelled while the model assesses keeps "cancelled".
TEST_F(InvestigationE2ETest, CancelDuringAssessment) {
  model_->Push(testing::TextAnswer(Plan("g", {"q"}, {Check(Inst(0), "snapshot", "", "", "host-resources")})));
  model_->Push(testing::ModelReply{.kind = testing::ModelReply::Kind::kNoAnswer});
  std::string id;
  after_round_ = [&](const std::vector<FleetEvidence>&) {};
  id = Start("resources", 2);
  ASSERT_TRUE(model_->WaitRequests(2, 60s));
  ASSERT_TRUE(rig_->Call("CancelFleetReview", "[" + Q(id) + "]"));
  FleetReview done = Finished();
  ASSERT_TRUE(Eventually([&] { return Current().SummaryState == "failed"; }));
  done = Current();
  EXPECT_EQ(done.State, "cancelled");
  EXPECT_EQ(done.Code, "cancelled");
  ASSERT_TRUE(done.Investigation);
  EXPECT_EQ(done.Investigation->Phase, "incomplete");
  EXPECT_EQ(done.Investigation->Evidence->size(), 1u);
  // The stop's marks and status summary stay: the first device had
  // answered, the second had nothing to run.
  ASSERT_EQ(done.rows().size(), 2u);
  EXPECT_EQ(done.rows()[0].Report.State, "cancelled");
  EXPECT_EQ(done.rows()[1].Report.State, "not_dispatched");
  for (const FleetReviewDevice& row : done.rows()) {
    EXPECT_EQ(row.Report.Summary, "已停止派发与本地等待；已执行的操作不会自动撤销，结果未知时请先核对设备。");
  }
  EXPECT_TRUE(done.Summary.starts_with("共 2 台：完成 0，等待批准 0，执行或排队 0，未完成 2。\n"))
      << done.Summary;
}

// Rounds whose selection the budgets and the attempted set shape, and the
// words that add advisories: one device, software probes answered by a
// stand-in collector. A round past a row's follow-up list gets a reply
// that is no assessment, which ends the run.
TEST_F(InvestigationE2ETest, RoundSelection) {
  ShimProbes();
  auto sw = [&](std::string_view q) { return Check(Inst(0), "software", q, "packages"); };
  auto snap = [&](std::string_view s) { return Check(Inst(0), "snapshot", "", "", s); };
  auto adv = [&](std::string_view q) { return Check("", "advisory", q, ""); };
  const std::string budget = "部分补查因重复或预算限制未执行；相应结论仍需核对。";
  struct Row {
    std::string name, instruction, plan;
    std::vector<std::string> followups;  // per round
    std::vector<std::vector<std::string>> batches;
    size_t lookups, budget_gaps;
    std::string state, code;
  } rows[] = {
      {"six probes of one device", "look",
       Plan("g", {"q"}, {sw("a"), sw("b"), sw("c"), sw("d"), sw("e"), sw("f")}), {},
       {{sw("a"), sw("b"), sw("c"), sw("d")}}, 0, 2, "partial", "assessment_unavailable"},
      // The fifth advisory and every one after the fourth ran are over budget.
      {"five advisories", "漏洞 a1 a2 a3 a4 a5 a6",
       Plan("g", {"q"}, {adv("a1"), adv("a2"), adv("a3"), adv("a4"), adv("a5")}),
       {"[" + adv("a6") + "]", "[]"},
       {{adv("a1"), adv("a2"), adv("a3"), adv("a4")}, {}}, 4, 2, "partial", ""},
      // A follow-up equal to an earlier probe is dropped without a gap; the
      // run ends when nothing new is left.
      {"a repeated follow-up", "look", Plan("g", {"q"}, {snap("host-resources")}),
       {"[" + snap("host-resources") + "," + snap("host-startup") + "]",
        "[" + snap("host-resources") + "," + snap("host-startup") + "]"},
       {{snap("host-resources")}, {snap("host-startup")}}, 0, 0, "partial", ""},
      {"漏洞", "openssl 有漏洞吗", Plan("g", {"q"}, {sw("openssl")}), {},
       {{sw("openssl"), adv("openssl")}}, 1, 0, "partial", "assessment_unavailable"},
      {"vulnerab, any case", "Is OpenSSL VULNERABLE here?", Plan("g", {"q"}, {sw("openssl")}), {},
       {{sw("openssl"), adv("openssl")}}, 1, 0, "partial", "assessment_unavailable"},
      {"CVE-, any case", "openssl and cve-2024-0001?", Plan("g", {"q"}, {sw("openssl")}), {},
       {{sw("openssl"), adv("openssl")}}, 1, 0, "partial", "assessment_unavailable"},
      {"no trigger word", "which openssl version, and any CVE?", Plan("g", {"q"}, {sw("openssl")}),
       {}, {{sw("openssl")}}, 0, 0, "partial", "assessment_unavailable"},
  };
  for (const Row& row : rows) {
    Reset();
    const size_t lookups = db_->Requests().size();
    size_t round = 0;
    after_round_ = [&](const std::vector<FleetEvidence>&) {
      const size_t m = round++;
      model_->Push(testing::TextAnswer(
          m < row.followups.size()
              ? R"({"findings":[],"unknowns":[],"followups":)" + row.followups[m] + R"(,"summary":"s"})"
              : std::string("no")));
    };
    model_->Push(testing::TextAnswer(row.plan));
    Start(row.instruction, 1);
    FleetReview done = Ended();
    EXPECT_EQ(done.State, row.state) << row.name;
    EXPECT_EQ(done.Code, row.code) << row.name;
    std::vector<std::vector<std::string>> batches;
    for (const auto& batch : Batches()) {
      batches.emplace_back();
      for (const auto& c : batch) batches.back().push_back(investigationCheckKey(c));
    }
    EXPECT_EQ(batches, row.batches) << row.name;
    EXPECT_EQ(db_->Requests().size() - lookups, row.lookups) << row.name;
    const std::vector<std::string> gaps = Gaps();
    EXPECT_EQ(std::count(gaps.begin(), gaps.end(), budget), static_cast<long>(row.budget_gaps))
        << row.name;
    EXPECT_EQ(gaps.size(), row.budget_gaps) << row.name;
  }
}

// A stop while a round's probes run: the owner's cancel, and a provider
// changed for the first device or another one, which revokes the task.
// The probes in flight end, the rest and every advisory are skipped, and
// the stop's marks and status summary are the result.
TEST_F(InvestigationE2ETest, StopsDuringCollection) {
  ShimProbes();
  const std::string profile = R"({"id":")" + std::string(32, 'a') +
                              R"(","name":"lab","mode":"local","endpoint":)" +
                              Q(model_->URL() + "/v1") + R"(,"model":"m"})";
  ASSERT_TRUE(rig_->Call("SaveAIProvider", "[" + profile + ",\"\"]"));
  struct Row {
    std::string name;
    std::function<void(const std::string& task)> stop;
    std::string state, code;
  } rows[] = {
      {"cancel",
       [&](const std::string& task) { ASSERT_TRUE(rig_->Call("CancelFleetReview", "[" + Q(task) + "]")); },
       "cancelled", "cancelled"},
      {"the first device's provider",
       [&](const std::string&) {
         ASSERT_TRUE(rig_->Call("SelectAIProviderForDevice", "[" + Q(Inst(0)) + "," + Q(std::string(32, 'a')) + "]"));
       },
       "revoked", "scope_changed"},
      {"another device's provider",
       [&](const std::string&) {
         ASSERT_TRUE(rig_->Call("SelectAIProviderForDevice", "[" + Q(Inst(1)) + "," + Q(std::string(32, 'a')) + "]"));
       },
       "revoked", "scope_changed"},
  };
  for (const Row& row : rows) {
    const size_t asked = model_->Requests().size();
    std::filesystem::remove(dir_.path() + "/go");
    for (size_t i = 0; i < 2; i++) {
      ASSERT_TRUE(rig_->Call("SelectAIProviderForDevice", "[" + Q(Inst(i)) + ",\"\"]"));
    }
    const size_t lookups = db_->Requests().size();
    // The first device answers one probe, then both hold one each; the
    // second device's "quick" (from the completion) and the advisories wait.
    model_->Push(testing::TextAnswer(Plan(
        "g", {"q"},
        {Check(Inst(0), "software", "quick", "packages"), Check(Inst(0), "software", "gate", "packages"),
         Check(Inst(1), "software", "gate", "packages")})));
    const std::string task = Start("漏洞 quick gate", 2);
    ASSERT_TRUE(Eventually([&] {
      return rig_->shell->ActiveExecs() == 2 && Current().rows()[0].Report.State == "running";
    })) << row.name;
    row.stop(task);
    FleetReview done = Ended();
    ASSERT_TRUE(base::WriteFileAtomic(dir_.path() + "/go", base::AsBytes(std::string("go")), {}));
    EXPECT_EQ(done.State, row.state) << row.name;
    EXPECT_EQ(done.Code, row.code) << row.name;
    EXPECT_EQ(done.SummaryState, "failed") << row.name;
    EXPECT_EQ(done.Investigation->Phase, "incomplete") << row.name;
    ASSERT_EQ(done.rows().size(), 2u);
    // Both had a probe in flight; the second's came back after the stop.
    EXPECT_EQ(done.rows()[0].Report.State, "cancelled") << row.name;
    EXPECT_EQ(done.rows()[1].Report.State, "cancelled") << row.name;
    for (const FleetReviewDevice& r : done.rows()) {
      EXPECT_EQ(r.Report.Summary,
                "已停止派发与本地等待；已执行的操作不会自动撤销，结果未知时请先核对设备。")
          << row.name;
    }
    EXPECT_TRUE(done.Summary.starts_with("共 2 台：完成 0，等待批准 0，执行或排队 0，未完成 2。\n"))
        << row.name << ": " << done.Summary;
    // The answered probe and the two held ones; nothing else ran.
    std::vector<std::string> probes;
    for (const FleetEvidence& e : *done.Investigation->Evidence) probes.push_back(e.Instance + " " + e.Query);
    std::sort(probes.begin(), probes.end());
    std::vector<std::string> want = {Inst(0) + " gate", Inst(0) + " quick", Inst(1) + " gate"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(probes, want) << row.name;
    EXPECT_EQ(db_->Requests().size(), lookups) << row.name;
    // The run ended with the stop: the plan was the last request.
    EXPECT_EQ(Batches().size(), 1u) << row.name;
    EXPECT_EQ(model_->Requests().size(), asked + 1) << row.name;
    Reset();
  }
}

// A device whose probe fails for want of a connection gets no further
// probe in this round or later ones, and is named once; a device left
// alone goes on.
TEST_F(InvestigationE2ETest, ConnectionRefusedBlocksTheDevice) {
  ShimProbes();
  before_round_ = [&](size_t round) {
    if (round == 1) rig_->relay->Stop();
  };
  size_t round = 0;
  after_round_ = [&](const std::vector<FleetEvidence>&) {
    round++;
    model_->Push(testing::TextAnswer(
        R"({"findings":[],"unknowns":[],"followups":)" +
        std::string(round == 1 ? "[" + Check(Inst(0), "software", "c", "packages") + "]" : "[]") +
        R"(,"summary":"s"})"));
  };
  model_->Push(testing::TextAnswer(Plan("g", {"q"},
                                        {Check(Inst(0), "software", "a", "packages"),
                                         Check(Inst(0), "software", "b", "packages")})));
  Start("look", 1);
  FleetReview done = Ended();
  ASSERT_TRUE(done.Investigation);
  const FleetInvestigation& inv = *done.Investigation;
  EXPECT_EQ(done.State, "partial");
  EXPECT_EQ(done.Code, "");
  ASSERT_EQ(inv.Evidence->size(), 1u);
  EXPECT_FALSE((*inv.Evidence)[0].OK);
  EXPECT_EQ((*inv.Evidence)[0].Query, "a");
  // Later rounds select the wider layers and the follow-up, and the device
  // skips them all.
  ASSERT_EQ(Batches().size(), 3u);
  EXPECT_EQ(Batches()[1].size(), 4u);
  const std::string name = done.rows()[0].Name;
  EXPECT_EQ(std::count(inv.Unknowns->begin(), inv.Unknowns->end(),
                       name + "：连接、身份或授权未就绪，已停止该设备本轮其余探针；保留已取得的证据，未自动改换身份或入口。"),
            1);
  EXPECT_EQ(done.rows()[0].Report.State, "failed");
  ASSERT_TRUE(done.rows()[0].Task);
  ASSERT_EQ(done.rows()[0].Task->ToolResults.size(), 1u);
  EXPECT_NE(done.rows()[0].Task->ToolResults[0].Error.find("connection refused"), std::string::npos)
      << done.rows()[0].Task->ToolResults[0].Error;
}

}  // namespace
}  // namespace quarrix::desktop
