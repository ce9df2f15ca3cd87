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
            {
              std::lock_guard l(mu_);
              batches_.push_back(batch);
            }
            inv.collectInvestigationBatch(c, j, batch);
            if (!after_round_) return;
            std::vector<FleetEvidence> evidence;
            {
              std::lock_guard lock(app.core().mu);
              evidence = j->view.Investigation->Evidence.value_or(std::vector<FleetEvidence>{});
            }
            after_round_(evidence);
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

  TempDir dir_;
  std::unique_ptr<testing::ModelServer> model_;
  std::unique_ptr<testing::CVEDB> db_;
  std::unique_ptr<MetricsRig> rig_;
  std::function<void(const std::vector<FleetEvidence>&)> after_round_;
  std::mutex mu_;
  std::vector<std::vector<fleetInvestigationCheck>> batches_;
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
}

}  // namespace
}  // namespace quarrix::desktop
