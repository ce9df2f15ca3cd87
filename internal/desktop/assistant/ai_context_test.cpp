/*
 * Runs hand-built transcripts through aiModelMessages and checks the messages, omitted count and
 * byte size that come back. One test covers the cutting of long snapshot output, the other the
 * dropping of whole early turns by message count and by size. Expected omissions are worked out
 * from the untouched input, which stays intact because the function takes its transcript by value.
 */
#include <gtest/gtest.h>

#include "internal/desktop/test_support.h"

namespace quarrix::desktop {
namespace {

desktopai::Message Turn(std::string role, std::string content) {
  return {.Role = std::move(role), .Content = std::move(content)};
}

// Output is itself a JSON document held as a string, so the text is encoded once here and again by
// the outer ToJSON.
std::string Snapshot(const std::string& stdout_text, bool ok, std::string name = "host_snapshot") {
  AIToolResult r{.Name = std::move(name), .OK = ok,
                 .Output = "{\"stdout\":" + base::ToJSON(stdout_text) + ",\"exit_code\":0}"};
  return base::ToJSON(r);
}

TEST(AIModelContext, LongSnapshotsAreCutOnACharacterBoundary) {
  // "é" straddles byte 12,288: the cut keeps 12,287 bytes.
  const std::string text = std::string(12287, 'a') + "\xC3\xA9" + std::string(7711, 'b');
  const std::vector<desktopai::Message> transcript = {
      Turn("system", "s"), Turn("user", "u"), Turn("tool", Snapshot(text, true)),
      Turn("tool", Snapshot(text, false)), Turn("tool", Snapshot(text, true, "exec")),
      Turn("tool", Snapshot("short", true))};
  aiModelContext got = aiModelMessages(transcript);
  // The text is 12287 + 2 + 7711 = 20000 bytes, and 20000 - 12287 = 7713 are cut.
  EXPECT_EQ(got.omitted, 7713);
  ASSERT_EQ(got.messages.size(), transcript.size());
  AIToolResult cut;
  ASSERT_TRUE(base::FromJSON(got.messages[2].Content, cut));
  // The members come out sorted by name, so the added model_context fields land between exit_code
  // and stdout.
  EXPECT_EQ(cut.Output,
            "{\"exit_code\":0,\"model_context_excerpt\":true,\"model_context_note\":\"Incomplete "
            "diagnosis excerpt. Full evidence is available in task activity. Do not claim a "
            "complete host review; request a specific approved read if more data is needed.\","
            "\"model_context_omitted_bytes\":7713,\"stdout\":\"" +
                std::string(12287, 'a') + "\"}");
  // A failed result, another tool's result and a short one each miss one condition for cutting and
  // must pass unchanged.
  for (size_t i : {3, 4, 5}) EXPECT_EQ(got.messages[i], transcript[i]) << i;
  EXPECT_EQ(got.bytes, static_cast<int64_t>(base::ToJSON(got.messages).size()));
}

TEST(AIModelContext, WholeEarlierTurnsAreDropped) {
  std::vector<desktopai::Message> transcript = {Turn("system", "s")};
  for (int i = 0; i < 50; i++) {
    transcript.push_back(Turn("user", "u" + std::to_string(i)));
    transcript.push_back(Turn("assistant", "a" + std::to_string(i)));
  }
  aiModelContext got = aiModelMessages(transcript);
  // 101 messages: the first six turns go, so 88 follow the two system messages.
  ASSERT_EQ(got.messages.size(), 90u);
  EXPECT_EQ(got.messages[0].Content, "s");
  EXPECT_EQ(got.messages[1].Role, "system");
  EXPECT_EQ(got.messages[2].Content, "u6");
  int64_t dropped = 0;
  // Indexes 1 to 12 are the six dropped turns; omitted counts each message's own encoding, without
  // list commas.
  for (int i = 1; i < 13; i++) dropped += static_cast<int64_t>(base::ToJSON(transcript[i]).size());
  EXPECT_EQ(got.omitted, dropped);

  // Over 3 MiB of JSON: the oldest turn goes.
  std::vector<desktopai::Message> big = {Turn("system", "s")};
  for (int i = 0; i < 4; i++) {
    big.push_back(Turn("user", std::string(1000000, 'x')));
    big.push_back(Turn("assistant", "a"));
  }
  big.push_back(Turn("user", "last"));
  got = aiModelMessages(big);
  // Ten messages lose two and gain the omission notice, which gives nine.
  ASSERT_EQ(got.messages.size(), 9u);
  EXPECT_EQ(got.messages.back().Content, "last");
  EXPECT_EQ(got.omitted, static_cast<int64_t>(base::ToJSON(big[1]).size() + base::ToJSON(big[2]).size()));

  // The last user turn stays whatever its size.
  std::vector<desktopai::Message> one = {Turn("system", "s"), Turn("user", "u")};
  for (int i = 0; i < 100; i++) one.push_back(Turn("assistant", std::string(40000, 'x')));
  got = aiModelMessages(one);
  // The only user message sits right after the system prompt, so nothing can be dropped although
  // both limits are exceeded.
  EXPECT_EQ(got.messages, one);
  EXPECT_EQ(got.omitted, 0);
}

}  // namespace
}  // namespace quarrix::desktop
