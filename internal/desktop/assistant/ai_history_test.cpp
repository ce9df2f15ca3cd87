/*
 * Runs the assistant's history storage against real encrypted files in a temporary directory, with
 * one paired device and a clock the tests move by hand. Records get onto disk either straight
 * through writeHistory or by saving a live conversation, whose historyID ties it to its file. The
 * tests then alter the bytes, modes, names or stored key behind the App's back and check the exact
 * error as well as what is left on disk. Conversation fields that a test changes after
 * registration are written under the App's assistant lock. The first successful history write
 * creates the encryption key, so steps that need the key come after one.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/desktop/test_support.h"
#include "internal/keystore/file.h"

namespace quarrix::desktop {
namespace {

namespace fs = std::filesystem;
using tls::cryptoutil::AES256GCM;

// IDs are 32 characters long; shorter ones such as "x" are rejected as an invalid history
// identity. Each constant repeats one character, which keeps the device and the histories apart in
// paths and failure output.
const std::string kDev(32, 'd');
const std::string kH1(32, '1'), kH2(32, '2'), kH3(32, '3');

desktopai::Message Msg(std::string role, std::string content) {
  return {.Role = std::move(role), .Content = std::move(content)};
}

// Gives each test its own directory and App, so files, key and conversations do not carry over
// from one test to the next.
class AIHistoryTest : public ::testing::Test {
 protected:
  // The configuration has to be on disk before NewAppWith is given its path. The device list is a
  // stub that returns kDev, so no connection is needed, and the clock callback reads the member on
  // each call, so a test changes the time by assigning to it.
  void SetUp() override {
    DesktopConfig cfg = ValidConfig();
    cfg.KeyDir = dir / "keys";
    cfg.StatePath = dir / "state/state.json";
    ASSERT_TRUE(writeConfig(dir / "config.json", cfg));
    auto made = App::NewAppWith(
        {.configPath = dir / "config.json",
         .now = [this] { return clock; },
         .listDevices = [](App&) {
           return base::Result<std::vector<admincore::DeviceView>>(std::vector{Device(kDev)});
         }});
    ASSERT_TRUE(made) << made.error().Message();
    app = std::move(*made);
  }
  // Spells the path out instead of calling historyPath, so a change to the on-disk naming makes
  // the tests fail rather than follow along.
  std::string file(const std::string& id) { return dir / ("state/ai-history/" + kDev + "-" + id + ".enc"); }
  // A live conversation of the device holding messages.
  std::shared_ptr<aiConversation> Live(std::string id, std::vector<desktopai::Message> messages,
                                       std::string history_id = "") {
    // The conversation goes straight into the App without a provider or a model turn. With an
    // empty history_id it counts as never saved, and its first save picks the history ID; with one
    // given, a save targets that existing file.
    auto c = std::make_shared<aiConversation>();
    c->id = std::move(id);
    c->device = kDev;
    c->historyID = std::move(history_id);
    c->messages = std::move(messages);
    // The context lets a test see through ctx.Done() that deleting a history also ended the
    // conversation linked to it.
    std::tie(c->ctx, c->cancel) = base::WithCancel(base::Context::Background());
    AppTestPeer::addConversation(*app, c);
    return c;
  }
  // The device's listing; empty when it failed.
  std::vector<AIHistorySummary> List() {
    auto l = app->assistant().ListAIHistory(kDev);
    EXPECT_TRUE(l) << l.error().Message();
    // There are two layers to unwrap: the result of the call, then the listing inside it, which
    // can itself be unset.
    return l && *l ? **l : std::vector<AIHistorySummary>{};
  }
  // Time and messages are fixed, so a listing entry can be compared as a whole, and a record
  // written here is easy to tell from one saved out of a live conversation.
  aiHistoryRecord Record(std::string id, std::string title = "t") {
    return {.ID = std::move(id), .Instance = kDev, .Title = std::move(title),
            .UpdatedAt = "2026-01-02T03:04:05Z", .Version = 1,
            .Messages = {Msg("user", "hi"), Msg("assistant", "hello")}};
  }

  // Members are destroyed in reverse order, so app goes first, while the directory and the clock
  // its callback reads still exist.
  TempDir dir;
  // 1767225600 is 2026-01-01T00:00:00Z, the base of the UpdatedAt values that saves produce.
  base::WallTime clock = base::WallTime(std::chrono::seconds(1767225600));
  std::unique_ptr<App> app;
};

// Each kind of damage: the exact message on reading, the file left as it
// was, and a later save of the conversation refusing to replace it.
TEST_F(AIHistoryTest, DamagedFilesAreRefusedAndKept) {
  // This write must come before historyAEAD(false), which fails while no key exists.
  ASSERT_TRUE(app->assistant().writeHistory(Record(kH1)));
  const std::string good = ReadAll(file(kH1));
  auto aead = app->assistant().historyAEAD(false);
  ASSERT_TRUE(aead);
  // Builds a file by hand in the stored layout: 12 nonce bytes, then the ciphertext with its
  // 16-byte GCM tag. The associated data names the device and kH1, so what this seals
  // authenticates under kH1's name if the key is right, whatever ID the JSON inside carries.
  auto sealedWith = [&](const AES256GCM& key, const std::string& json) {
    base::Bytes nonce(12, 7);
    base::Bytes sealed =
        *key.Seal(nonce, base::AsBytes(json),
                  base::AsBytes("quarrix-ai-history/v1/" + kDev + "/" + kH1));
    nonce.insert(nonce.end(), sealed.begin(), sealed.end());
    return std::string(base::AsString(nonce));
  };
  // Changes one bit and keeps the size. Offset 0 lies in the nonce, offset 20 is ciphertext byte 8
  // (20 - 12), and the last byte belongs to the tag.
  auto flip = [&](size_t at) {
    std::string s = good;
    s[at] ^= 1;
    return s;
  };
  aiHistoryRecord foreign = Record(kH2);
  base::Bytes otherKey = *base::RandomBytes(32);

  // damage runs after the loop has put the good file back, so each case starts from the same
  // state.
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string readErr;  // "" when the file still reads
    // Never empty: even where the file still reads, the save has to fail.
    std::string saveErr;
  };
  const std::string integrity = "history integrity check failed";
  // Captures the content by value because the write happens later, when the loop calls damage; the
  // bytes themselves are computed while the table is built.
  auto put = [&](std::string content, mode_t mode = 0600) {
    return [this, content, mode] { WriteMode(file(kH1), content, mode); };
  };
  // 27 bytes cannot hold the 12-byte nonce and 16-byte tag, 28 together, so that cut is refused
  // for its shape; 100 bytes can, so that one fails authentication instead. The moved file was
  // sealed for kH2's name and does not authenticate under kH1. The "identity inside" file does
  // authenticate, and only comparing the ID in its JSON catches it. 5242881 is 5 * 1048576 + 1,
  // and its message shows that size is judged before any decryption.
  const std::vector<Case> cases = {
      {"nonce", put(flip(0)), integrity, integrity},
      {"ciphertext", put(flip(20)), integrity, integrity},
      {"tag", put(flip(good.size() - 1)), integrity, integrity},
      {"cut to 27", put(good.substr(0, 27)), "invalid encrypted history", "invalid encrypted history"},
      {"cut to 100", put(good.substr(0, 100)), integrity, integrity},
      {"another key", put(sealedWith(*AES256GCM::New(otherKey), base::ToJSON(Record(kH1)))),
       integrity, integrity},
      {"moved from another ID",
       [&] {
         ASSERT_TRUE(app->assistant().writeHistory(foreign));
         fs::rename(file(kH2), file(kH1));
       },
       integrity, integrity},
      {"identity inside", put(sealedWith(*aead, base::ToJSON(foreign))),
       "history identity mismatch", "history identity mismatch"},
      {"mode 0644", put(good, 0644), "unsafe history file", "unsafe history file"},
      {"a link",
       [&] {
         WriteMode(dir / "elsewhere.enc", good);
         fs::remove(file(kH1));
         fs::create_symlink(dir / "elsewhere.enc", file(kH1));
       },
       "unsafe history file", "unsafe history file"},
      {"5 MiB + 1", put(std::string(5242881, 'x')), "unsafe history file", "unsafe history file"},
      {"folder open to others",
       [&] { ::chmod((dir / "state/ai-history").c_str(), 0755); }, "",
       "unsafe history directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing first matters after the link case: writing to the path while the link is there
    // would go through to its target. The folder mode is reset as well, since a case may loosen
    // it.
    fs::remove(file(kH1));
    ::chmod((dir / "state/ai-history").c_str(), 0700);
    WriteMode(file(kH1), good);
    c.damage();
    // lstat looks at the link itself, and st_mode includes the file type, so a save that swapped
    // the link for a regular file would show up in the comparison below.
    struct stat before {};
    ASSERT_EQ(::lstat(file(kH1).c_str(), &before), 0);
    const std::string bytes = ReadAll(file(kH1));

    auto read = app->assistant().readHistory(kDev, kH1);
    if (c.readErr.empty()) {
      EXPECT_TRUE(read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().Message(), c.readErr);
    }
    // Linked to kH1 from the start, so the save has to deal with the damaged file and cannot move
    // to a fresh ID.
    auto conversation = Live(kH3, {Msg("user", "new"), Msg("assistant", "turn")}, kH1);
    auto saved = app->assistant().saveAIHistory(conversation);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Message(), c.saveErr);
    // Ends this case's conversation, because the next case registers another one under kH3.
    app->assistant().ResetAIConversation(kH3);

    struct stat after {};
    ASSERT_EQ(::lstat(file(kH1).c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(ReadAll(file(kH1)), bytes);
  }
}

// Follows one history through its first save, renames and a later save, then adds others to check
// title limits, list order and bad text.
TEST_F(AIHistoryTest, SaveTitleRenameAndList) {
  // One message, or no device: nothing is saved and nothing fails.
  ASSERT_TRUE(app->assistant().saveAIHistory(Live(kH1, {Msg("user", "only")})));
  auto deviceless = Live(kH2, {Msg("user", "a"), Msg("assistant", "b")});
  {
    // Live always sets the device, so it is cleared afterwards, under the lock that guards
    // conversations.
    std::lock_guard l(AppTestPeer::ai(*app));
    deviceless->device.clear();
  }
  ASSERT_TRUE(app->assistant().saveAIHistory(deviceless));
  EXPECT_FALSE(fs::exists(dir / "state/ai-history"));
  auto none = app->assistant().ListAIHistory(kDev);
  ASSERT_TRUE(none);
  // A listing with nothing in it is an empty array and not null.
  EXPECT_EQ(base::ToJSON(*none), "[]");

  // The title comes from the first user message, not the system message before it; runs of white
  // space become one space and the ends are trimmed.
  auto c = Live(kH1, {Msg("system", "s"), Msg("user", "  hello \n\t world  "), Msg("assistant", "b")});
  ASSERT_TRUE(app->assistant().saveAIHistory(c));
  // No file had this name yet, so the history takes the conversation's own ID.
  EXPECT_EQ(c->historyID, kH1);
  EXPECT_EQ(app->assistant().readHistory(kDev, kH1)->Title, "hello world");
  // The limit is 240 characters, counted after trimming: 241 fail, while 240 with spaces around
  // them pass below. Unlike a derived title, a line break inside a given one is refused, not
  // folded into a space.
  EXPECT_EQ(app->assistant().RenameAIHistory(kDev, kH1, std::string(241, 'x')).error().Message(),
            "invalid history title");
  EXPECT_EQ(app->assistant().RenameAIHistory(kDev, kH1, " \t ").error().Message(), "invalid history title");
  EXPECT_EQ(app->assistant().RenameAIHistory(kDev, kH1, "a\nb").error().Message(), "invalid history title");
  ASSERT_TRUE(app->assistant().RenameAIHistory(kDev, kH1, "  " + std::string(240, 'x') + " "));
  ASSERT_TRUE(app->assistant().RenameAIHistory(kDev, kH1, "Mine"));
  {
    std::lock_guard l(AppTestPeer::ai(*app));
    c->messages.push_back(Msg("user", "more"));
  }
  // Half a second moves UpdatedAt to "00:00:00.5Z"; the fraction is written without trailing
  // zeros.
  clock += std::chrono::milliseconds(500);
  ASSERT_TRUE(app->assistant().saveAIHistory(c));
  auto kept = app->assistant().readHistory(kDev, kH1);
  ASSERT_TRUE(kept);
  // A save keeps the title already in the file, so a rename outlives later turns. The count of 4
  // is the three original messages, system included, plus the one pushed above.
  EXPECT_EQ(kept->Title, "Mine");
  EXPECT_EQ(kept->Messages.size(), 4u);
  EXPECT_EQ(kept->UpdatedAt, "2026-01-01T00:00:00.5Z");

  // 61 code points become 60; times sort as times, not as text.
  std::string longPrompt;
  // Each character is two bytes, so the prompt has 122 bytes and its first 60 characters take 120.
  // A limit counted in bytes would give a shorter title.
  for (int i = 0; i < 61; i++) longPrompt += "\xC3\xA9";
  clock -= std::chrono::milliseconds(500);  // "...00Z" sorts after "...00.5Z" as text
  auto d = Live(kH2, {Msg("user", longPrompt), Msg("assistant", "b")});
  ASSERT_TRUE(app->assistant().saveAIHistory(d));
  EXPECT_EQ(app->assistant().readHistory(kDev, kH2)->Title, longPrompt.substr(0, 120));
  auto listed = List();
  ASSERT_EQ(listed.size(), 2u);
  // The list runs from newest to oldest: kH1 was saved at 0.5 s and kH2 at 0 s.
  EXPECT_EQ(listed[0].ID, kH1);
  EXPECT_EQ(listed[1].ID, kH2);
  EXPECT_EQ(app->assistant().ListAIHistory("x").error().Message(), "invalid history identity");

  // The title is what the file holds: invalid UTF-8 stored as U+FFFD.
  auto e = Live(kH3, {Msg("user", "caf\xff \xe2\x82 x"), Msg("assistant", "b")});
  ASSERT_TRUE(app->assistant().saveAIHistory(e));
  EXPECT_EQ(app->assistant().readHistory(kDev, kH3)->Title, "caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD x");
}

// A damaged file, or one whose key is gone, is listed last with an empty
// title and can be deleted; a name whose ID is no desktop ID is skipped.
TEST_F(AIHistoryTest, UnreadableFilesAreListedAndDeletable) {
  ASSERT_TRUE(app->assistant().writeHistory(Record(kH1)));
  ASSERT_TRUE(app->assistant().writeHistory(Record(kH2)));
  WriteMode(file("not-an-id"), "x");
  std::string damaged = ReadAll(file(kH2));
  // Byte 15 is ciphertext byte 3, after the 12-byte nonce, so the file keeps its size but no
  // longer authenticates.
  damaged[15] ^= 1;
  WriteMode(file(kH2), damaged);
  auto listed = List();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], (AIHistorySummary{kH1, kDev, "t", "2026-01-02T03:04:05Z"}));
  EXPECT_EQ(listed[1], (AIHistorySummary{kH2, kDev, "", ""}));
  // Opening reports the reason, where the listing just leaves title and time empty.
  EXPECT_EQ(app->assistant().OpenAIHistory(kDev, kH2).error().Message(), "history integrity check failed");
  ASSERT_TRUE(app->assistant().DeleteAIHistory(kDev, kH2));
  EXPECT_FALSE(fs::exists(file(kH2)));

  // The key is lost (a new keyring): every file is still listed.
  ASSERT_TRUE(keystore::FileStore(dir / "keys").Delete("tfgwvgr-cs-xkuwnar-fhf184-a6"));
  listed = List();
  // kH2 was deleted above, so kH1 is left; its bytes are intact, yet without the key its title
  // cannot be read.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Title, "");
  ASSERT_TRUE(app->assistant().DeleteAIHistory(kDev, kH1));

  // A missing file fails with the system's error, after the linked idle
  // conversation is gone; a busy one blocks the delete.
  auto idle = Live(kH3, {}, kH1);
  auto gone = app->assistant().DeleteAIHistory(kDev, kH1);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), base::ErrNotExist));
  EXPECT_TRUE(idle->ctx.Done());
  auto busy = Live(kH3, {}, kH1);
  {
    std::lock_guard l(AppTestPeer::ai(*app));
    busy->busy = true;
  }
  // The file is already gone, yet the answer is about the running task, so the busy check comes
  // before the file is touched.
  EXPECT_EQ(app->assistant().DeleteAIHistory(kDev, kH1).error().Message(),
            "stop or resolve this task before deleting history");
  EXPECT_EQ(app->assistant().DeleteAIHistory(kDev, "x").error().Message(), "invalid history identity");
}

// A save takes the title from the file as it is on disk now, however it
// changed since this console last wrote or opened it; damage done in place
// (same file, same size) is still refused.
TEST_F(AIHistoryTest, SaveSeesTheFileAsItIsNow) {
  auto c = Live(kH1, {Msg("user", "first"), Msg("assistant", "a")});
  ASSERT_TRUE(app->assistant().saveAIHistory(c));
  // These bytes carry the title "first" and serve later as a valid older copy to put back.
  const std::string firstSave = ReadAll(file(kH1));
  // Returns the error text when the read fails, so a failure shows up in the title comparison.
  auto title = [&] {
    auto r = app->assistant().readHistory(kDev, kH1);
    return r ? r->Title : r.error().Message();
  };
  // The cases share one file and one conversation and run in order, each starting from what the
  // last save left. Putting the older copy back proves something only because "Theirs" was saved
  // just before it.
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string title;  // after the next save
  };
  const std::vector<Case> cases = {
      {"unchanged", [] {}, "first"},
      {"rewritten by another writer", [&] { ASSERT_TRUE(app->assistant().writeHistory(Record(kH1, "Theirs"))); },
       "Theirs"},
      {"an older copy put back in place", [&] { WriteMode(file(kH1), firstSave); }, "first"},
      {"renamed here", [&] { ASSERT_TRUE(app->assistant().RenameAIHistory(kDev, kH1, "Mine")); }, "Mine"},
      {"a title longer than a rename allows",
       [&] { ASSERT_TRUE(app->assistant().writeHistory(Record(kH1, std::string(2000, '<')))); },
       std::string(2000, '<')},
      {"opened here, then rewritten",
       [&] {
         ASSERT_TRUE(app->assistant().OpenAIHistory(kDev, kH1));
         ASSERT_TRUE(app->assistant().writeHistory(Record(kH1, "Again")));
       },
       "Again"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.change();
    ASSERT_TRUE(app->assistant().saveAIHistory(c));
    EXPECT_EQ(title(), k.title);
    auto r = app->assistant().readHistory(kDev, kH1);
    ASSERT_TRUE(r);
    // Only the title comes from disk. The messages are the conversation's own and replace those
    // the other writer stored.
    EXPECT_EQ(r->Messages, (std::vector{Msg("user", "first"), Msg("assistant", "a")}));
  }

  // The offsets fall in the nonce, the ciphertext and the tag. The last one is computed once,
  // while the title is "Again"; later rounds hold "first", also five letters, so it still meets
  // the final byte.
  for (size_t at : {size_t{5}, size_t{40}, ReadAll(file(kH1)).size() - 1}) {
    SCOPED_TRACE(at);
    ASSERT_TRUE(app->assistant().saveAIHistory(c));
    {
      // Opening for both reading and writing does not truncate the file. get() moves the position
      // on, so seekp has to go back to the same byte, and a stream needs that seek between a read
      // and a write anyway.
      std::fstream f(file(kH1), std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(static_cast<std::streamoff>(at));
      const char was = static_cast<char>(f.get());
      f.seekp(static_cast<std::streamoff>(at));
      f.put(static_cast<char>(was ^ 1));
    }
    const std::string damaged = ReadAll(file(kH1));
    auto saved = app->assistant().saveAIHistory(c);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Message(), "history integrity check failed");
    EXPECT_EQ(ReadAll(file(kH1)), damaged);
    // The next round begins with a save that must succeed, which it could not do on the damaged
    // file.
    WriteMode(file(kH1), firstSave);
  }

  // The file last written here, untouched, under a key replaced in the
  // store: it no longer authenticates, and the save leaves it alone.
  ASSERT_TRUE(app->assistant().saveAIHistory(c));
  const std::string kept = ReadAll(file(kH1));
  ASSERT_TRUE(keystore::FileStore(dir / "keys").Delete("tfgwvgr-cs-xkuwnar-fhf184-a6"));
  // The new key has the proper 32 bytes, so the failure is one of authentication and not of key
  // length.
  ASSERT_TRUE(keystore::FileStore(dir / "keys").Put("tfgwvgr-cs-xkuwnar-fhf184-a6",
                                                    base::Bytes(32, 3)));
  auto saved = app->assistant().saveAIHistory(c);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), "history integrity check failed");
  EXPECT_EQ(ReadAll(file(kH1)), kept);
}

// The first save of a conversation whose ID already names a file (the page
// reusing an ID after a provider change) goes under a fresh history ID.
TEST_F(AIHistoryTest, FirstSaveNeverReplacesAFile) {
  ASSERT_TRUE(app->assistant().writeHistory(Record(kH1, "old")));
  const std::string before = ReadAll(file(kH1));
  auto c = Live(kH1, {Msg("user", "fresh"), Msg("assistant", "turn")});
  ASSERT_TRUE(app->assistant().saveAIHistory(c));
  EXPECT_EQ(ReadAll(file(kH1)), before);
  // The new name must also reach the conversation, or its next save would not find the file it
  // just made.
  ASSERT_NE(c->historyID, kH1);
  EXPECT_EQ(app->assistant().readHistory(kDev, c->historyID)->Title, "fresh");
}

// Covers how stored messages turn into what the page shows, and what opening does when no
// conversation can be continued.
TEST_F(AIHistoryTest, OpenIsReadOnlyWhenTheBindingDiffers) {
  aiHistoryRecord r = Record(kH1);
  r.Messages = {Msg("system", "s"), Msg("user", "u"),
                {.Role = "assistant", .ToolCalls = {{.ID = "c", .Type = "function"}}},
                Msg("assistant", "a"),
                Msg("tool", base::ToJSON(AIToolResult{.Outcome = "completed", .Error = "e",
                                                      .Name = "exec", .OK = true, .Output = "o"})),
                Msg("tool", "plain")};
  ASSERT_TRUE(app->assistant().writeHistory(r));
  // The device has no connection entry here, so its scope cannot be
  // computed: the view is read-only and no conversation starts.
  auto view = app->assistant().OpenAIHistory(kDev, kH1);
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_TRUE(view->ReadOnly);
  EXPECT_EQ(view->ConversationID, "");
  EXPECT_TRUE(AppTestPeer::conversationIDs(*app).empty());
  // Six stored messages become four: the system message and the assistant message holding nothing
  // but tool calls are dropped, and "user" is shown as "owner". A tool result in JSON becomes
  // "name · outcome" with output and error on the lines below and its OK flag beside it; other
  // tool text passes unchanged with no flag.
  EXPECT_EQ(*view->Messages,
            (std::vector<AIHistoryMessage>{{"owner", "u", std::nullopt},
                                           {"assistant", "a", std::nullopt},
                                           {"tool", "exec \xC2\xB7 completed\no\ne", true},
                                           {"tool", "plain", std::nullopt}}));
  // An unset flag is left out of the JSON, not written as null.
  EXPECT_EQ(base::ToJSON(AIHistoryMessage{"tool", "plain", std::nullopt}),
            "{\"role\":\"tool\",\"content\":\"plain\"}");
  auto missing = app->assistant().OpenAIHistory(kDev, kH2);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

// Conversations saving, renaming, listing and deleting at once; every file
// left behind opens.
TEST_F(AIHistoryTest, ConcurrentOperations) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; i++) ids.push_back(std::string(31, 'a') + static_cast<char>('0' + i));
  std::vector<std::shared_ptr<aiConversation>> live;
  // All conversations are registered before any thread starts, so the vectors the threads read no
  // longer change.
  for (const std::string& id : ids) live.push_back(Live(id, {Msg("user", id), Msg("assistant", "x")}));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    // i is captured by value since the loop goes on changing it. Each thread saves, renames and
    // deletes its own history, but lists the whole directory while the others write there.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 4; round++) {
        EXPECT_TRUE(app->assistant().saveAIHistory(live[i]));
        EXPECT_TRUE(app->assistant().RenameAIHistory(kDev, ids[i], "t" + std::to_string(round)));
        EXPECT_TRUE(app->assistant().ListAIHistory(kDev));
      }
      if (i % 2) {
        EXPECT_TRUE(app->assistant().DeleteAIHistory(kDev, ids[i]));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto listed = List();
  // Threads 1, 3, 5 and 7 delete theirs, leaving 0, 2, 4 and 6. Each ended with the rename of
  // round 3, hence "t3".
  EXPECT_EQ(listed.size(), 4u);
  for (const AIHistorySummary& s : listed) {
    auto r = app->assistant().readHistory(kDev, s.ID);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Title, "t3");
  }
}

// The steps build on each other: the key must not exist until the first successful write, and the
// file count is reached one file at a time.
TEST_F(AIHistoryTest, StorageLimitsAndIdentity) {
  EXPECT_EQ(app->assistant().historyPath("x", kH1).error().Message(), "invalid history identity");
  EXPECT_EQ(*app->assistant().historyPath(std::string(32, 'D'), kH1),
            dir / ("state/ai-history/" + std::string(32, 'D') + "-" + kH1 + ".enc"));
  aiHistoryRecord big = Record(kH1);
  // The text alone is 64 bytes under 5 MiB (5242880 - 5242816). The two 32-character IDs and the
  // rest of the record push it over, so the limit covers the whole record and not just the
  // messages.
  big.Messages = {Msg("user", std::string(5242816, 'x'))};
  EXPECT_EQ(app->assistant().writeHistory(big).error().Message(), "history exceeds 5 MiB");
  EXPECT_FALSE(app->assistant().historyAEAD(false));  // reads never create the key
  ASSERT_TRUE(app->assistant().writeHistory(Record(kH1)));
  ASSERT_TRUE(app->assistant().historyAEAD(false));
  // 28 letters and four digits, 1000 to 1254, make 32-character IDs. With kH1 that is 256 files;
  // these are empty, so they count by name without being readable.
  for (int i = 0; i < 255; i++) WriteMode(file(std::string(28, 'f') + std::to_string(1000 + i)), "");
  ASSERT_TRUE(app->assistant().writeHistory(Record(kH1)));  // its own file is not counted
  // Now 256 other files exist, and even rewriting kH1 is refused.
  WriteMode(file(std::string(32, 'e')), "");
  EXPECT_EQ(app->assistant().writeHistory(Record(kH1)).error().Message(),
            "history storage full; delete old conversations");
  ASSERT_TRUE(keystore::FileStore(dir / "keys").Delete("tfgwvgr-cs-xkuwnar-fhf184-a6"));
  ASSERT_TRUE(keystore::FileStore(dir / "keys").Put("tfgwvgr-cs-xkuwnar-fhf184-a6",
                                                    base::AsBytes("short")));
  EXPECT_EQ(app->assistant().historyAEAD(false).error().Message(), "invalid history key");
  // Both IDs are valid here, so the unset state path is what remains to fail.
  AppTestPeer::change(*app, [](DesktopConfig& c) { c.StatePath.clear(); });
  EXPECT_EQ(app->assistant().historyPath(kDev, kH1).error().Message(), "history state path missing");
}

}  // namespace
}  // namespace quarrix::desktop
