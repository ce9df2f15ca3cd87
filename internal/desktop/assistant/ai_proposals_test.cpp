// The checks a model's tool call passes before it becomes a proposal: each
// tool's rules at their bounds, risks and summaries.
#include <gtest/gtest.h>

#include "internal/desktop/assistant/internal.h"

namespace quarrix::desktop {
namespace {

// Runs validateAIToolProposal and proposalFor over tables of calls and compares messages, risks
// and summaries word for word. Dev wraps a tool's members in an object with device "d", while Argv
// and Content produce arguments of an exact size, so a row can sit on a limit or just past it. An
// empty rest leaves out the comma: Dev("") is {"device_instance":"d"}. No Assistant or
// conversation is set up, as neither function needs one.
std::string Dev(std::string_view rest) {
  return std::string(R"({"device_instance":"d")") + (rest.empty() ? "" : ",") + std::string(rest) +
         "}";
}
// Argv(2) gives "argv":["a","a"] and Argv(0) an empty list. The value goes in without escaping, so
// it must hold no quotes or backslashes.
std::string Argv(size_t n, std::string_view value = "a") {
  std::string out = R"("argv":[)";
  for (size_t i = 0; i < n; i++) out += (i ? ",\"" : "\"") + std::string(value) + "\"";
  return out + "]";
}
// The path is one the file rules accept, so a row built with this is decided by its content or its
// digest.
std::string Content(size_t n) { return R"("path":"/etc/app.conf","content":")" + std::string(n, 'x') + "\""; }

// The expected texts are whole messages, so rewording one in validateAIToolProposal fails here
// until it is changed in both places.
TEST(AIProposals, EachToolsRulesAtTheirBounds) {
  const std::string missing = "AI tool proposal is missing an exact paired device instance ID";
  const std::string argc = "AI exec proposal must contain 1 to 64 argv values";
  const std::string argv_bad = "AI exec proposal contains an invalid argv value";
  const std::string timeout = "AI exec proposal timeout must be 1 to 120 seconds when provided";
  const std::string digest = "expected_sha256 must be a lowercase SHA-256 digest";
  const std::string tunnel = "AI tunnel proposal requires listen, target, and 1 to 30 minutes";
  const std::string privileged =
      "AI privileged proposal contains an unsupported action, empty unit, or excessive line count";
  // A well-formed digest of 64 lower-case digits. Its upper-case twin must fail on letter case
  // alone, and "abc" on length.
  const std::string sha(64, 'a');
  struct Case {
    std::string name, args, error;  // error empty: passes
  };
  // Many rows come in pairs around a bound: 64 and 65 argv values, 16384 and 16385 bytes, 120 and
  // 121 seconds, 30 and 31 minutes, 500 and 501 lines.
  const Case cases[] = {
      {"exec", Dev(Argv(1)), ""},
      {"exec", Dev(Argv(64)), ""},
      {"exec", Dev(Argv(65)), argc},
      {"exec", Dev(Argv(0)), argc},
      {"exec", Dev(R"("argv":["","x"])"), argv_bad},
      {"exec", Dev(R"("argv":["x",""])"), ""},
      {"exec", Dev(Argv(1, std::string(16384, 'v'))), ""},
      {"exec", Dev(Argv(1, std::string(16385, 'v'))), argv_bad},
      {"exec", Dev(R"("argv":["a\u0000b"])"), argv_bad},
      {"exec", Dev(Argv(1) + R"(,"timeout_seconds":0)"), ""},
      {"exec", Dev(Argv(1) + R"(,"timeout_seconds":120)"), ""},
      {"exec", Dev(Argv(1) + R"(,"timeout_seconds":121)"), timeout},
      {"exec", Dev(Argv(1) + R"(,"timeout_seconds":-1)"), timeout},
      {"exec", R"({"argv":["x"]})", missing},
      {"exec", Dev(Argv(1) + R"(,"extra":1)"), R"(invalid AI tool arguments: json: unknown field "extra")"},
      {"EXEC", Dev(Argv(1)), R"(AI proposed unsupported tool "EXEC")"},
      {"file_read", Dev(R"("path":"/etc/app.conf")"), ""},
      {"file_list", Dev(R"("path":"")"), "invalid AI file path"},
      {"file_read", Dev(R"("path":"/etc/shadow")"),
       "AI file tools cannot access private identity or password files"},
      {"file_read", R"({"path":"/etc/app.conf"})", missing},
      {"file_write", Dev(Content(0)), ""},
      {"file_write", Dev(Content(60000)), ""},
      {"file_write", Dev(Content(1) + R"(,"expected_sha256":")" + sha + "\""), ""},
      {"file_write", Dev(Content(1) + R"(,"expected_sha256":")" + std::string(64, 'A') + "\""), digest},
      {"file_write", Dev(Content(1) + R"(,"expected_sha256":"abc")"), digest},
      {"host_snapshot", Dev(R"("platform":"linux","section":"host-resources")"), ""},
      {"host_snapshot", Dev(R"("platform":"windows","section":"host-services")"), ""},
      {"host_snapshot", Dev(R"("platform":"linux","section":"host-kernel")"), "unknown host snapshot section"},
      {"host_snapshot", Dev(R"("platform":"macos","section":"host-resources")"), "invalid host snapshot platform"},
      {"host_probe", Dev(R"("platform":"linux","query":"nginx","layer":"packages")"),
       "invalid software probe target/query"},
      {"host_probe",
       R"({"device_instance":")" + std::string(32, 'f') +
           R"(","platform":"linux","query":"nginx","layer":"nowhere"})",
       "unsupported software probe layer"},
      {"stop_tunnel", Dev(R"("id":"x")"), "invalid tunnel ID"},
      {"stop_tunnel", Dev(R"("id":")" + std::string(32, 'f') + "\""), ""},
      {"start_tunnel", Dev(R"("listen":"127.0.0.1:0","target":"127.0.0.1:80","minutes":30)"), ""},
      {"start_tunnel", Dev(R"("listen":"127.0.0.1:0","target":"127.0.0.1:80","minutes":31)"), tunnel},
      {"start_tunnel", Dev(R"("listen":"127.0.0.1:0","target":"","minutes":1)"), tunnel},
      {"inspect_device", "{}", missing},
      {"privileged_action", Dev(R"("action":"journal.tail","unit":"u","lines":500)"), ""},
      {"privileged_action", Dev(R"("action":"journal.tail","unit":"u","lines":501)"), privileged},
      {"privileged_action", Dev(R"("action":"service.stop","unit":"u")"), privileged},
      {"privileged_action", Dev(R"("action":"service.status","unit":"")"), privileged},
  };
  for (const Case& c : cases) {
    // Cut to 100 characters, because some rows carry arguments of up to 60000 bytes that would
    // drown the failure message.
    SCOPED_TRACE(c.name + " " + c.args.substr(0, 100));
    base::Status got = validateAIToolProposal("id", c.name, c.args);
    // A pass is turned into an empty text, so one comparison serves both the rows that must pass
    // and those that must fail.
    EXPECT_EQ(got ? std::string() : got.error().Message(), c.error);
  }
  // Lines beyond what the record holds fail its decoding.
  base::Status wide = validateAIToolProposal(
      "id", "privileged_action", Dev(R"("action":"journal.tail","unit":"u","lines":70000)"));
  // Only the beginning is compared: 70000 must fail while decoding, not at the 500-line rule, and
  // the rest of the decoder's wording is left open.
  ASSERT_FALSE(wide);
  EXPECT_TRUE(wide.error().Message().starts_with("invalid AI tool arguments")) << wide.error().Message();
}

// Goes through proposalFor, so each row must also pass validation before its risk and summary are
// looked at.
TEST(AIProposals, RisksAndSummaries) {
  struct Case {
    std::string name, args, risk, summary;
  };
  const Case cases[] = {
      {"exec", Dev(R"("argv":["ls","-l","/"])"), "execute", "Run on d: ls -l /"},
      {"file_list", Dev(R"("path":"/srv")"), "read", "file_list on d: /srv"},
      {"file_read", Dev(R"("path":"/srv/a")"), "read", "file_read on d: /srv/a"},
      {"file_write", Dev(R"("path":"/srv/a","content":"x")"), "write", "file_write on d: /srv/a"},
      {"start_tunnel", Dev(R"("listen":"127.0.0.1:0","target":"10.0.0.1:80","minutes":5)"), "network",
       "Tunnel on d to 10.0.0.1:80"},
      {"stop_tunnel", Dev(R"("id":")" + std::string(32, 'f') + "\""), "network", "Verify paired device d"},
      {"privileged_action", Dev(R"("action":"service.status","unit":"nginx")"), "privileged",
       "service.status nginx on d"},
      {"host_snapshot", Dev(R"("platform":"linux","section":"host-resources")"), "read",
       "Verify paired device d"},
      {"inspect_device", Dev(""), "read", "Verify paired device d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = proposalFor("id", c.name, c.args);
    // Has to be an ASSERT, since the lines below dereference p.
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->Risk, c.risk);
    EXPECT_EQ(p->Summary, c.summary);
    // The kept arguments must encode back to the text that came in, member order included. The
    // rows are therefore written without spaces between members.
    EXPECT_EQ(base::EncodeJSON(p->Arguments), c.args);
    // proposalFor knows neither the task nor an approval; prepareAIProposal fills in the device
    // later.
    EXPECT_TRUE(p->ApprovalID.empty() && p->Device.empty() && p->Plan.empty());
  }
  // The first is not JSON, while the other two parse but are not objects. All must stop with the
  // same message, before the exec rules are reached.
  for (const char* bad : {"not json", "[1]", "\"text\""}) {
    auto p = proposalFor("id", "exec", bad);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), "AI proposed invalid tool arguments");
  }
  // A proposal's record: approval ID always present, the plan nested.
  AIToolProposal shown = proposalFor("id", "inspect_device", Dev("")).value();
  shown.ApprovalID = std::string(32, 'a');
  shown.Plan.push_back(proposalFor("id", "inspect_device", Dev("")).value());
  // The inner proposal shows approval_id although it is empty, while its empty plan and the empty
  // device, diff and backup path are left out of the record.
  EXPECT_EQ(base::ToJSON(shown),
            R"({"plan":[{"approval_id":"","name":"inspect_device","risk":"read","summary":"Verify )"
            R"(paired device d","arguments":{"device_instance":"d"}}],"approval_id":")" +
                std::string(32, 'a') +
                R"(","name":"inspect_device","risk":"read","summary":"Verify paired device d",)"
                R"("arguments":{"device_instance":"d"}})");
}

}  // namespace
}  // namespace quarrix::desktop
