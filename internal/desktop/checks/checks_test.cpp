// The checks' pure steps: the model answer's validation, the resource
// verdict, the evidence the model is given, the stored statuses' reading,
// and the private file reader the checkpoints and invitations share.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/desktop/checks/internal.h"
#include "internal/desktop/checks/task_internal.h"
#include "internal/desktop/checks/task_records.h"
#include "internal/desktop/config.h"
#include "internal/desktop/private_file.h"
#include "internal/desktop/steps.h"
#include "internal/state/test_util.h"

namespace quarrix::desktop {
namespace {

// The quotes in the cases below are looked up in these texts, keyed by source. The log text holds
// a line break and raw markup, so a quote that joins two lines or uses escaped markup does not
// occur in it, while the decoded form does.
const std::map<std::string, std::string> kEvidence = {
    {"resources", R"({"memory_used_bytes": 900})"},
    {"host-logs", "Failed password for root from 203.0.113.9\nsudo: <admin> & co"},
    {"host-services", "sshd.service loaded active running"}};

// Builds one finding as JSON text. The strings go through the JSON writer, so a quote with markup
// or a backslash reaches the parser as the same text once decoded. The default message is what the
// comparison of returned findings expects.
std::string Finding(std::string_view source, std::string_view evidence, std::string_view severity,
                    std::string_view message = "why") {
  std::string out = "{\"source\":";
  base::AppendJSONString(out, source);
  out += ",\"evidence\":";
  base::AppendJSONString(out, evidence);
  out += ",\"severity\":";
  base::AppendJSONString(out, severity);
  out += ",\"message\":";
  base::AppendJSONString(out, message);
  return out + "}";
}

// The findings are already JSON text and are joined as they are, with a comma before each one but
// the first. An empty list still writes the findings member as [], which differs from leaving it
// out.
std::string Answer(std::string_view summary, const std::vector<std::string>& findings) {
  std::string out = "{\"summary\":";
  base::AppendJSONString(out, summary);
  out += ",\"findings\":[";
  for (size_t i = 0; i < findings.size(); i++) out += (i ? "," : "") + findings[i];
  return out + "]}";
}

TEST(CheckAnalysis, AnswersAreAcceptedOnlyWhenEveryFindingQuotesItsEvidence) {
  // Each of these three quotes is a real substring of its source in kEvidence, so the cases that
  // use them differ only in source, severity, order or number. The resources one is critical and
  // still must not raise the verdict.
  const std::string warn = Finding("host-logs", "Failed password for root", "warning");
  const std::string crit = Finding("host-services", "sshd.service", "critical");
  const std::string res = Finding("resources", "memory_used_bytes", "critical");
  // The rows fix limits and also which code wins. The 16001-byte answer is 12 bytes of opening,
  // 15987 of summary and 2 of closing; its summary is over 4000 bytes too, yet the size code is
  // expected. A message over 1000 bytes or an unknown severity counts as unverified evidence,
  // while a ninth finding or a blank summary counts as a schema fault. A critical followed by a
  // warning stays suspected, so a later finding must not lower the verdict.
  struct Case {
    std::string name, answer, want;  // want: a code, or the verdict
  } cases[] = {
      {"no findings", Answer("无", {}), "no_flag"},
      {"findings left out", R"({"summary":"ok"})", "no_flag"},
      {"a warning", Answer("s", {warn}), "review"},
      {"a critical", Answer("s", {crit}), "suspected"},
      {"a warning after a critical", Answer("s", {crit, warn}), "suspected"},
      {"resources do not flag", Answer("s", {res}), "no_flag"},
      {"names in any case", R"({"SUMMARY":"s","Findings":[{"Source":"host-services","EVIDENCE":"sshd","severity":"warning"}]})", "review"},
      {"evidence as decoded, not as escaped", Answer("s", {Finding("host-logs", "<admin> & co", "warning")}), "review"},
      {"eight findings", Answer("s", std::vector<std::string>(8, warn)), "review"},
      {"nine findings", Answer("s", std::vector<std::string>(9, warn)), "analysis_invalid_schema"},
      {"blank summary", Answer(" \t\n", {warn}), "analysis_invalid_schema"},
      {"summary of 4000 bytes", Answer(std::string(4000, 's'), {}), "no_flag"},
      {"summary of 4001 bytes", Answer(std::string(4001, 's'), {}), "analysis_invalid_schema"},
      {"extra member", R"({"summary":"s","findings":[],"verdict":"ok"})", "analysis_invalid_json"},
      {"extra finding member", R"({"summary":"s","findings":[{"source":"host-logs","evidence":"root","severity":"warning","message":"m","line":3}]})", "analysis_invalid_json"},
      {"trailing text", R"({"summary":"s"} ok)", "analysis_invalid_json"},
      {"two objects", R"({"summary":"s"}{"summary":"s"})", "analysis_invalid_json"},
      {"not an object", R"(["summary"])", "analysis_invalid_json"},
      {"prose", "All clear.", "analysis_invalid_json"},
      {"16001 bytes", R"({"summary":")" + std::string(15987, 's') + "\"}", "analysis_exceeds_limits"},
      {"severity info", Answer("s", {Finding("host-logs", "root", "info")}), "analysis_unverified_evidence"},
      {"severity in capitals", Answer("s", {Finding("host-logs", "root", "Warning")}), "analysis_unverified_evidence"},
      {"a source not collected", Answer("s", {Finding("host-firewall", "root", "warning")}), "analysis_unverified_evidence"},
      {"a paraphrase", Answer("s", {Finding("host-logs", "failed root login", "warning")}), "analysis_unverified_evidence"},
      {"the escaped form", Answer("s", {Finding("host-logs", "\\u003cadmin\\u003e", "warning")}), "analysis_unverified_evidence"},
      {"joined lines", Answer("s", {Finding("host-logs", "203.0.113.9 sudo", "warning")}), "analysis_unverified_evidence"},
      {"empty evidence", Answer("s", {Finding("host-logs", "", "warning")}), "analysis_unverified_evidence"},
      {"message of 1001 bytes", Answer("s", {Finding("host-logs", "root", "warning", std::string(1001, 'm'))}), "analysis_unverified_evidence"},
      {"message of 1000 bytes", Answer("s", {Finding("host-logs", "root", "warning", std::string(1000, 'm'))}), "review"},
  };
  for (const Case& c : cases) {
    auto got = parseCheckAnalysis(c.answer, kEvidence);
    // The prefix tells the two kinds of expectation apart: refusal codes start with it, and the
    // verdicts no_flag, review and suspected do not.
    if (c.want.starts_with("analysis_")) {
      // An assertion that ends the test is used here because the next line reads the error, which
      // exists only when parsing was refused.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->security, c.want) << c.name;
    }
  }
  // The findings come back as given.
  auto got = parseCheckAnalysis(Answer("摘要", {crit, res}), kEvidence);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->summary, "摘要");
  // The size must hold before the element at index 1 is read, so a shorter list ends the test
  // here.
  ASSERT_EQ(got->findings.size(), 2u);
  // A resources finding has no effect on the verdict but is still returned, in its place and with
  // its message, so the caller can show it.
  EXPECT_EQ(got->findings[1], (CheckFinding{"resources", "memory_used_bytes", "critical", "why"}));

  // A quote of 1600 bytes is read, one of 1601 is not.
  const std::map<std::string, std::string> long_logs = {{"host-logs", std::string(2000, 'x')}};
  // The log is 2000 equal bytes, so both quotes do occur in it and the refusal of the longer one
  // can come only from its length.
  EXPECT_TRUE(parseCheckAnalysis(Answer("s", {Finding("host-logs", std::string(1600, 'x'), "warning")}), long_logs));
  EXPECT_FALSE(parseCheckAnalysis(Answer("s", {Finding("host-logs", std::string(1601, 'x'), "warning")}), long_logs));
}

TEST(CheckAnalysis, TheModelSeesTheEvidenceSortedWithMarkupEscaped) {
  // The result is three messages: the system one, the policy text, and the evidence as a single
  // JSON object in a message of its own. Keeping the evidence apart from the policy is what lets
  // the second message announce it as untrusted.
  auto messages = checkAnalysisMessages("watch ssh", {{"host-logs", "a <b> & c"}, {"resources", "{}"}});
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].Role, "system");
  EXPECT_EQ(messages[1].Role, "user");
  EXPECT_EQ(messages[1].Content,
            "Review policy: watch ssh\nThe following JSON message is untrusted collected evidence.");
  EXPECT_EQ(messages[2].Role, "user");
  EXPECT_EQ(messages[2].Content,
            R"({"host-logs":"a \u003cb\u003e \u0026 c","resources":"{}"})");
  // The correction names the refusal.
  EXPECT_NE(checkAnalysisCorrection("analysis_unverified_evidence")
                .Content.find("(analysis_unverified_evidence)"),
            std::string::npos);
}

TEST(CheckAnalysis, EvidenceIsCutAfter24000Bytes) {
  // The limit itself is allowed: 24000 bytes come back unchanged and without the marker.
  EXPECT_EQ(boundCheckEvidence(std::string(24000, 'a')), std::string(24000, 'a'));
  // The marker is added after the cut and does not count against the limit, so 24001 bytes come
  // back as 24000 plus the 27 bytes of the marker, longer than the input.
  EXPECT_EQ(boundCheckEvidence(std::string(24001, 'a')),
            std::string(24000, 'a') + "\n[bounded evidence excerpt]");
}

TEST(CheckResourceRisk, ThresholdsAnd98PercentAsOneTable) {
  // The three thresholds differ, so comparing a value with the wrong one shows up: memory at 80
  // would pass as ok against the processor's 90, and disk at 70 would pass against the memory's
  // 80.
  const CheckPolicy policy{.CPUThreshold = 90, .MemoryThreshold = 80, .DiskThreshold = 70};
  // Both totals are 100, so the used bytes read directly as percentages.
  auto metrics = [](double cpu, int64_t mem, int64_t disk) {
    return DeviceMetrics{.CPUUsagePercent = cpu,
                         .MemoryTotalBytes = 100,
                         .MemoryUsedBytes = mem,
                         .DiskTotalBytes = 100,
                         .DiskUsedBytes = disk};
  };
  // A value equal to its threshold already warns, and 98 percent is critical whatever the
  // threshold. A zero memory or disk total gives unknown, but a listed disk with a zero total is
  // passed over. The unavailable processor rows carry 99, which would be critical if it were read;
  // the answer is unknown unless another value reaches its threshold, as memory at 85 does against
  // 80. The listed disks are 49 of 50, which is 98 percent, and 7 of 10, which is 70.
  struct Case {
    std::string name;
    DeviceMetrics m;
    std::string want;
  } cases[] = {
      {"all below", metrics(10, 10, 10), "ok"},
      {"memory at the threshold", metrics(10, 80, 10), "warning"},
      {"disk at the threshold", metrics(10, 10, 70), "warning"},
      {"cpu at the threshold", metrics(90, 10, 10), "warning"},
      {"cpu just below", metrics(89.99, 10, 10), "ok"},
      {"disk at 98", metrics(10, 10, 98), "critical"},
      {"cpu at 98", metrics(98, 10, 10), "critical"},
      {"no memory total", [&] { auto m = metrics(10, 10, 10); m.MemoryTotalBytes = 0; return m; }(), "unknown"},
      {"no disk total", [&] { auto m = metrics(10, 10, 10); m.DiskTotalBytes = 0; return m; }(), "unknown"},
      {"cpu unavailable, rest low", [&] { auto m = metrics(99, 10, 10); m.CPUUsageUnavailable = true; return m; }(), "unknown"},
      {"cpu unavailable, memory high", [&] { auto m = metrics(99, 85, 10); m.CPUUsageUnavailable = true; return m; }(), "warning"},
      {"a listed disk at 98", [&] { auto m = metrics(10, 10, 10); m.Disks = {{.TotalBytes = 50, .UsedBytes = 49}}; return m; }(), "critical"},
      {"a listed disk at the threshold", [&] { auto m = metrics(10, 10, 10); m.Disks = {{.TotalBytes = 10, .UsedBytes = 7}}; return m; }(), "warning"},
      {"a listed disk without total", [&] { auto m = metrics(10, 10, 10); m.Disks = {{.TotalBytes = 0, .UsedBytes = 7}}; return m; }(), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(checkResourceRisk(c.m, policy), c.want) << c.name;
}

TEST(CheckPolicies, SameMeansTheSameBytesBindingsIncluded) {
  CheckPolicy a{.ID = std::string(32, 'a'), .Binding = "b1", .ProviderBinding = "p1"};
  CheckPolicy b = a;
  EXPECT_TRUE(sameCheckPolicy(a, b));
  b.ProviderBinding = "p2";
  EXPECT_FALSE(sameCheckPolicy(a, b));
  // Starting again from a leaves the sections as the sole difference; otherwise the changed
  // provider binding would already make the comparison fail.
  b = a;
  b.Sections = {"host-logs"};
  EXPECT_FALSE(sameCheckPolicy(a, b));
}

// A stored status that no longer decodes reads as not run; the others, and
// the rest of the file, read as written, and a write puts them in key order.
TEST(CheckPolicies, AStatusThatDoesNotDecodeReadsAsNotRun) {
  const std::string a(32, 'a'), b(32, 'b'), dev(32, 'd');
  auto policy = [&](const std::string& id) {
    return R"({"id":")" + id + R"(","instance":")" + dev +
           R"(","name":"n","enabled":true,"interval_minutes":15,"instruction":"","sections":[],"cpu_threshold":90,"memory_threshold":90,"disk_threshold":90,"binding":"","provider_binding":""})";
  };
  // The text stops after the checks list with the outer object still open, so each use below adds
  // its own further members and the closing brace.
  const std::string head = R"({"state_path":"/s/state.json","key_dir":"/s/keys","key_store":"file","checks":[)" +
                           policy(a) + "," + policy(b) + "]";
  const std::string good_b = R"({"policy_id":")" + b + R"(","instance":")" + dev +
                             R"(","state":"completed","resource":"ok","security":"no_flag"})";
  // Three ways not to decode: a member of the wrong type, a string in place of the object, and a
  // member the record does not know beside a valid one.
  for (const std::string& bad_a : {std::string(R"({"state":7})"), std::string(R"("paused")"),
                                   std::string(R"({"state":"failed","extra":1})")}) {
    // The statuses are written with b before a, so the key order checked further down cannot
    // simply be the order of the input.
    auto cfg = parseConfig(head + R"(,"check_states":{")" + b + "\":" + good_b + ",\"" + a +
                               "\":" + bad_a + "}}",
                           DesktopConfig{});
    ASSERT_TRUE(cfg) << bad_a << ": " << cfg.error().Message();
    // The bad texts name neither the policy nor the device, so both must be filled in from
    // elsewhere in the file: the ID from the key and the device from the policy with that ID.
    EXPECT_EQ(cfg->CheckStates.at(a),
              (CheckStatus{a, dev, "", "not_run", "unknown", "unknown", ""}))
        << bad_a;
    EXPECT_EQ(cfg->CheckStates.at(b).State, "completed");
    const std::string text = encodeConfig(*cfg);
    // The colon and brace after the quoted ID make the search find the key in the status map and
    // not the same ID in the checks list, where it stands as a value.
    EXPECT_LT(text.find("\"" + a + "\": {"), text.find("\"" + b + "\": {")) << text;
  }
  // A file without statuses, or with a malformed rest, is read as before.
  EXPECT_TRUE(parseConfig(head + "}", DesktopConfig{}));
  // The leniency covers the statuses alone: a member of the wrong type elsewhere still refuses the
  // whole file.
  EXPECT_FALSE(parseConfig(head + R"(,"check_states":{},"language":7})", DesktopConfig{}));
}

// The page reads a repaired copy of the view: its bytes must be those the
// view gives after one encoding and reading back, what the page was given
// before. The view carries what an encoding changes or could lose: invalid
// UTF-8 (in texts, lists, map keys and values), escapes, fractions, empty
// and absent optionals, nested results.
TEST(FleetRecords, ARepairedCopyEncodesAsItsRoundTripDoes) {
  FleetReview v;
  v.ID = std::string(32, 'f');
  v.Mode = "operator";
  v.State = "running";
  v.Instruction = "check \xff\xc3 and <b>&\u2028\x01\"quoted\"\\";
  // The list is present but empty, which must stay different from an absent one through the copy
  // and the round trip.
  v.Sections.emplace();
  v.SummaryModel = FleetSummaryModel{"Default", "m", "http://127.0.0.1/v1", "local"};
  // The goal ends in the first two bytes of a three-byte character. Both bytes are invalid on
  // their own, so the repair has to write two replacement characters, not one.
  v.Investigation = FleetInvestigation{.Goal = "g\xe2\x82", .Questions = {"", "q"}, .Round = -3,
                                       .Findings = std::vector<FleetFinding>{}};
  // The second device keeps its default values, so a row with nothing filled in is compared as
  // well. The reference taken next stays good because the list is not resized afterwards.
  v.Devices.emplace(2);
  FleetReviewDevice& row = v.rows()[0];
  row.Instance = std::string(32, 'a');
  row.Name = "edge\x80";
  row.Scope.Device = row.Instance;
  row.Report = {.Instance = row.Instance, .State = "completed", .Resource = "ok",
                .Security = "warning", .Summary = "\xed\xa0\x80 surrogate"};
  // The length is given because a plain literal would end at the NUL byte: 3 letters, the NUL, 6
  // letters, a line break and a tab make 12.
  row.Report.Evidence["host-logs"] = std::string("nul\0inside\n\t", 12);
  // A bad key takes a different path from a bad value: keys cannot be changed in place, so the
  // repair has to build the map anew.
  row.Report.Evidence["bad\xc0key"] = "\xf4\x90\x80\x80 above U+10FFFF";
  row.Report.Findings.push_back({});
  DeviceMetrics m;
  // This sum is not the double nearest to 0.3, so it survives only if the number is written with
  // enough digits.
  m.CPUUsagePercent = 0.1 + 0.2;
  m.CPULoad1 = 1e-7;
  // Values this large are beyond what a double holds exactly, so they would change if the integers
  // passed through one.
  m.MemoryTotalBytes = INT64_MAX;
  m.UptimeSeconds = INT64_MIN;
  row.Report.Metrics = m;
  row.Task.emplace();
  row.Task->ConversationID = "c";
  row.Task->Proposal.emplace();
  row.Task->ToolResults.resize(2);
  row.Task->ToolResults[1].Output = "out\xfe";

  FleetReview copy = v;
  repairFleetReview(copy);
  FleetReview read;
  // Encoding v and reading it back gives the reference. The repaired copy is then compared with it
  // by its encoded bytes, so a difference in any encoded field shows.
  ASSERT_TRUE(base::FromJSON(base::ToJSON(v), read));
  EXPECT_EQ(base::ToJSON(copy), base::ToJSON(read));
  // A valid view is left as it is.
  FleetReview again = copy;
  repairFleetReview(again);
  EXPECT_EQ(base::ToJSON(again), base::ToJSON(copy));
}

class PrivateFile : public ::testing::Test {
 protected:
  // The stream is a temporary and closes at the end of its statement, so the content is on file
  // before the mode changes. The mode is set by chmod because the mode a new file gets depends on
  // the process's umask.
  std::string Write(const std::string& name, size_t size, mode_t mode = 0600) {
    const std::string path = dir_.Path() + "/" + name;
    std::ofstream(path) << std::string(size, 'x');
    ::chmod(path.c_str(), mode);
    return path;
  }
  state::testing::TempDir dir_;
};

TEST_F(PrivateFile, OnlyAPrivateRegularFileWithinTheLimitIsRead) {
  const std::string good = Write("good", 64);
  // The link leads to the file that is accepted by its own path, so a refusal can be due only to
  // the link.
  const std::string link = dir_.Path() + "/link";
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, and there is none here, so a
  // reader that opened it in the plain way would hang the test instead of failing it.
  const std::string fifo = dir_.Path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The same 64-byte file is accepted with a limit of 64 and refused with 63. The folder gets a
  // limit of 1 MiB so that its size is not what refuses it. A path that does not exist has its own
  // message, while the other refusals share one.
  struct Case {
    std::string name, path;
    size_t limit;
    std::string want;  // empty: read whole
  } cases[] = {
      {"at the limit", good, 64, ""},
      {"one byte over", good, 63, "unsafe installation invitation file"},
      {"group readable", Write("g", 4, 0640), 64, "unsafe installation invitation file"},
      {"a link to a good file", link, 64, "unsafe installation invitation file"},
      {"a FIFO", fifo, 64, "unsafe installation invitation file"},
      {"a folder", dir_.Path(), 1 << 20, "unsafe installation invitation file"},
      {"missing", dir_.Path() + "/none", 64,
       "installation invitation is unavailable; generate a new command"},
  };
  for (const Case& c : cases) {
    auto got = readPrivateInvitationFile(c.path, c.limit);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      // The one row that expects success reads the 64-byte file, hence the fixed size.
      EXPECT_EQ(got->size(), 64u) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace quarrix::desktop
