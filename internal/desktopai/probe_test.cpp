/*
 * Drives Client::Probe against a scripted model server and compares the whole ProbeResult for
 * answers, refusals and failures to connect. Each table row queues one reply and then probes once,
 * so replies and calls must stay in step. The first recorded request is then checked for the tool,
 * the tool choice and the prompt. The deadline, cancellation and stopped-server cases come last,
 * since stopping the server ends its use for the test.
 */
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/desktopai/client.h"
#include "testing/services/modelserver.h"

namespace quarrix::desktopai {
namespace {

using testing::MarkerForm;
using testing::ModelReply;
using testing::ModelServer;

TEST(Probe, AnswersBecomeResults) {
  auto server = ModelServer::Start({});
  ASSERT_TRUE(server) << server.error().Message();
  const Config cfg{"local", (*server)->URL(), "m"};
  const std::string marker = "quarrix-model-check-v1";
  struct Case {
    std::string name;
    ModelReply reply;
    // Values in order: connected, model responded, tools usable, code.
    ProbeResult want;
  };
  // The rows split by how far the probe got: a bad marker call still means that the model
  // responded, while 401 and 429 show a reachable server and no model answer.
  const std::vector<Case> cases = {
      {"right", testing::MarkerAnswer("quarrix_probe", marker, MarkerForm::kRight),
       {true, true, true, "ok"}},
      {"extra member", testing::MarkerAnswer("quarrix_probe", marker, MarkerForm::kExtraMember),
       {true, true, false, "invalid_tool_call"}},
      {"number", testing::MarkerAnswer("quarrix_probe", marker, MarkerForm::kNumber),
       {true, true, false, "invalid_tool_call"}},
      {"wrong marker", testing::MarkerAnswer("quarrix_probe", "other", MarkerForm::kRight),
       {true, true, false, "invalid_tool_call"}},
      {"two calls", testing::MarkerAnswer("quarrix_probe", marker, MarkerForm::kTwoCalls),
       {true, true, false, "tools_unsupported"}},
      {"another tool", testing::MarkerAnswer("exec", marker, MarkerForm::kRight),
       {true, true, false, "tools_unsupported"}},
      {"text only", testing::TextAnswer("hello"), {true, true, false, "tools_unsupported"}},
      {"key refused", testing::StatusAnswer(401), {true, false, false, "invalid_key"}},
      {"rate limited", testing::StatusAnswer(429), {true, false, false, "rate_limited"}},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, which would otherwise show only the two results.
    SCOPED_TRACE(c.name);
    (*server)->Push(c.reply);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
    // The key is empty, so these results do not depend on one.
    EXPECT_EQ(Client().Probe(ctx, "", cfg), c.want);
    cancel();
  }

  // The request offers the marker tool alone with the probe's message.
  auto sent = base::ParseJSON((*server)->Requests().front().body);
  ASSERT_TRUE(sent);
  const base::JsonValue* tools = sent->Find("tools");
  ASSERT_TRUE(tools && tools->Items().size() == 1);
  // Compares the encoded text, so member order counts too: the parameters are sorted by name,
  // while the members around them keep the order type, function and name, description, parameters.
  EXPECT_EQ(base::EncodeJSON(tools->Items()[0]),
            "{\"type\":\"function\",\"function\":{\"name\":\"quarrix_probe\",\"description\":"
            "\"Return the literal marker; local no-op, never executes a host operation.\","
            "\"parameters\":{\"additionalProperties\":false,\"properties\":{\"marker\":{\"enum\":"
            "[\"quarrix-model-check-v1\"],\"type\":\"string\"}},\"required\":[\"marker\"],"
            "\"type\":\"object\"}}}");
  EXPECT_EQ(sent->Find("tool_choice")->Text(), "auto");
  EXPECT_EQ(sent->Find("messages")->Items()[0].Find("content")->Text(),
            "Test structured tool support. Call quarrix_probe once with marker "
            "quarrix-model-check-v1. Do not return code or prose.");

  // No answer before the deadline: "timeout"; cancelled: "canceled".
  (*server)->Push(testing::NoAnswer());
  // The server stays silent, so the 50 ms deadline is what ends the call. No status arrived, hence
  // connected is false.
  auto [short_ctx, stop] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  EXPECT_EQ(Client().Probe(short_ctx, "", cfg), (ProbeResult{false, false, false, "timeout"}));
  stop();
  auto [done, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the probe starts, so no reply is queued for it. Only the code is compared
  // here.
  cancel();
  EXPECT_EQ(Client().Probe(done, "", cfg).Code, "canceled");

  // Read while the server is still running; the last probe needs the port after Stop to reach an
  // address where this server no longer listens.
  const uint16_t port = (*server)->Port();
  (*server)->Stop();
  // A minute leaves ample time for the connection to fail by itself; an expired deadline would
  // turn the expected "connection_failed" into "timeout".
  auto [ctx, end] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
  EXPECT_EQ(Client().Probe(ctx, "", {"local", "http://127.0.0.1:" + std::to_string(port), "m"}),
            (ProbeResult{false, false, false, "connection_failed"}));
  end();
}

}  // namespace
}  // namespace quarrix::desktopai
