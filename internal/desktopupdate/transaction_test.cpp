/*
 * Runs Install and Rollback on the real product paths, /Applications and /usr/local/bin, and
 * judges them by what is left on disk: snapshots of both products, the stored transaction and the
 * staging folders. Each case starts with SetUp, which empties both directories and builds a new
 * job with a 2.0.0 payload, and then InstallOld, which puts 1.0.0 in place. That order matters,
 * because later checks compare against the snapshots these two take. Failures come from scripted
 * tools and failpoints, crashes from a forked child killed at a named step.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/base/process.h"
#include "internal/desktopupdate/products.h"
#include "internal/desktopupdate/test_products.h"
#include "internal/platform/codeseal/double.h"
#include "internal/platform/ditto/double.h"

namespace quarrix::desktopupdate {
namespace {

using testing::kChanged;
using testing::kCLI;
using testing::kProductPaths;
using testing::kSorvane;
using testing::kSorvenet;
using testing::MakeApp;
using testing::MakeCLI;
using testing::MakePayload;
using testing::Output;
using testing::Put;
using testing::Slurp;
using testing::Snapshot;
namespace fs = std::filesystem;

// Returns full paths in directory order, which is unspecified, so indexing the result makes sense
// only where a single staging folder is expected.
std::vector<std::string> StagingFolders(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(kStagingPrefix)) out.push_back(e.path());
  }
  return out;
}

std::vector<std::string> EntryNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  // directory_iterator promises no order; sorting lets the names be compared with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// Tests with a table call SetUp again for every case: one fixture object lives through the whole
// test and would otherwise carry the previous case's products and job over.
class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loop below empties the real directories, so it must not run outside a mount namespace. A
    // skip here also keeps gtest from running the test body.
    if (!kProductPaths) GTEST_SKIP() << "needs root and a mount namespace";
    for (const char* dir : {"/Applications", "/usr/local/bin"}) {
      for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    }
    job_ = root_.NewJob();
    payload_ = job_ + "/payload";
    candidate_ = MakePayload(payload_, "2.0.0");
    // Taken from the payload before any install, so a later match shows that the installed product
    // has the payload's content.
    new_app_ = Snapshot(payload_ + "/Sorvenet.app");
    new_cli_ = Snapshot(payload_ + "/quarrix");
  }

  // The installed console of version 1.0.0 at app, and the program unless
  // without_cli.
  void InstallOld(const std::string& app, bool with_cli = true) {
    MakeApp(app, "1.0.0");
    if (with_cli) MakeCLI(kCLI, "1.0.0");
    // Both are taken before Install runs. The program's path is read even when no program was
    // installed, so ExpectOld can still demand that the path is as it was.
    old_app_ = Snapshot(app);
    old_cli_ = Snapshot(kCLI);
  }

  // The payload check gets the same tools as the install, so a case that scripts its verifier does
  // so for both.
  base::Status Run(const std::string& app, const std::string& cli, Transaction& tx,
                   const ProductTools& tools = SystemTools()) {
    auto verify = [&](const std::string& payload, const Candidate& c) {
      return VerifyProducts(payload, c, tools);
    };
    return Install(job_, payload_, app, cli, verify, candidate_, tx, tools);
  }

  // Reads the record back from disk, which is what a later start would find, whatever the caller's
  // tx says. A record that does not parse fails the test and yields a default Transaction.
  Transaction Stored() {
    Transaction tx;
    EXPECT_TRUE(base::FromJSON(Slurp(job_ + "/transaction.json"), tx).has_value());
    return tx;
  }

  // Compares content and also runs the bundle's binary, so a restored console must start from its
  // path.
  void ExpectOld(const std::string& app) {
    EXPECT_EQ(Snapshot(app), old_app_);
    EXPECT_EQ(Snapshot(kCLI), old_cli_);
    EXPECT_EQ(Output(appBinary(app)), "console 1.0.0\n");
  }

  testing::PrivateRoot root_;
  std::string job_, payload_;
  Candidate candidate_;
  std::map<std::string, std::string> new_app_, new_cli_, old_app_, old_cli_;
};

TEST_F(TransactionTest, InstallThenRollBack) {
  struct Case {
    std::string name;
    std::string app;
    bool cli;
  };
  const Case cases[] = {
      {"both products", kSorvenet, true},
      {"installed under the other name", kSorvane, true},
      {"bundle only", kSorvenet, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    InstallOld(c.app, c.cli);
    // Must be read before Run: afterwards this path holds the new binary.
    const std::string old_digest = *Digest(appBinary(c.app));

    Transaction tx;
    auto st = Run(c.app, c.cli ? kCLI : "", tx);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(tx.State, "activated");
    EXPECT_EQ(Stored(), tx);
    EXPECT_EQ(tx.App, c.app);
    EXPECT_EQ(tx.PreviousApp, old_digest);
    EXPECT_EQ(tx.CandidateApp, candidate_.AppSHA256);
    EXPECT_EQ(tx.CandidateCLI, candidate_.CLISHA256);  // also when not replaced
    // Asserted, not just expected, because the next lines index the first folder.
    ASSERT_EQ(StagingFolders("/Applications").size(), 1u);
    EXPECT_EQ(tx.AppBackup, StagingFolders("/Applications")[0] + "/previous");
    // "candidate" is gone because it was renamed to "previous" before the swap, and the exchange
    // then left the old bundle under that name.
    EXPECT_EQ(EntryNames(StagingFolders("/Applications")[0]), std::vector<std::string>{"previous"});
    // The payload's bundle takes the installed bundle's name.
    EXPECT_EQ(Snapshot(c.app), new_app_);
    EXPECT_EQ(Snapshot(tx.AppBackup), old_app_);
    EXPECT_EQ(Output(appBinary(c.app)), "console 2.0.0\n");
    if (c.cli) {
      EXPECT_EQ(tx.CLI, kCLI);
      EXPECT_EQ(Snapshot(kCLI), new_cli_);
      EXPECT_EQ(Output(kCLI), "cli 2.0.0\n");
      EXPECT_EQ(Snapshot(tx.CLIBackup), old_cli_);
    } else {
      // An empty cli path makes Install skip the program altogether, so no staging folder may
      // appear beside it either.
      EXPECT_EQ(tx.CLI, "");
      EXPECT_EQ(tx.CLIBackup, "");
      EXPECT_EQ(tx.PreviousCLI, "");
      EXPECT_TRUE(StagingFolders("/usr/local/bin").empty());
    }

    st = Rollback(job_, tx);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(Stored().State, "rolled_back");
    ExpectOld(c.app);
    EXPECT_EQ(Snapshot(tx.AppBackup + ".rejected"), new_app_);
    EXPECT_FALSE(fs::exists(tx.AppBackup));

    // Again: the backups are gone, nothing moves, the state is stored again.
    fs::remove(job_ + "/transaction.json");
    st = Rollback(job_, tx);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(Stored().State, "rolled_back");
    ExpectOld(c.app);
  }
}

// Failures before the record is stored "prepared" need no rollback, since nothing has been
// exchanged; Install just returns the error. What differs between the cases is how many staging
// folders stay behind.
TEST_F(TransactionTest, FailuresWhileStagingTouchNothing) {
  struct Case {
    std::string name;
    std::function<void(platform::codeseal::ScriptedVerifier&, platform::ditto::ScriptedCopier&,
                       const std::string& payload)>
        arrange;
    std::string want;
    // The bundle is staged first, then the program. A current product that fails its check removes
    // only its own folder, so a bad program leaves 1 and 0. A failed copy keeps its folder, so
    // that case leaves 1 and 1.
    size_t app_folders;  // staging folders left beside the bundle
    size_t cli_folders;
  };
  const std::string integrity = "current product integrity failed; repair it before upgrading";
  const Case cases[] = {
      {"payload fails its checks",
       [](auto&, auto&, auto& p) { Put(p + "/Sorvenet.app/Contents/extra", ""); },
       "update code signature rejected: ", 0, 0},
      {"installed bundle fails its seal",
       [](auto& v, auto&, auto&) { v.Fail(kSorvenet, "modified"); }, integrity, 0, 0},
      {"installed program fails its seal", [](auto& v, auto&, auto&) { v.Fail(kCLI, "modified"); },
       integrity, 1, 0},
      {"copy of the program fails",
       [](auto&, auto& c, auto& p) { c.Fail(p + "/quarrix", "ditto: disk full"); },
       "ditto: disk full", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    InstallOld(kSorvenet);
    platform::codeseal::ScriptedVerifier verifier;
    platform::ditto::ScriptedCopier copier;
    // Runs after SetUp and InstallOld, since the payload path is new for each case and the damage
    // must land on finished files.
    c.arrange(verifier, copier, payload_);
    ProductTools tools{.verifySeal = verifier.AsVerifier(), .copy = copier.AsCopier()};
    Transaction tx;
    auto st = Run(kSorvenet, kCLI, tx, tools);
    ASSERT_FALSE(st.has_value());
    // rfind with position 0 finds the text only at the start, so this is a prefix test.
    EXPECT_EQ(st.error().Message().rfind(c.want, 0), 0u) << st.error().Message();
    ExpectOld(kSorvenet);
    EXPECT_FALSE(fs::exists(job_ + "/transaction.json"));
    auto app_folders = StagingFolders("/Applications");
    ASSERT_EQ(app_folders.size(), c.app_folders);
    EXPECT_EQ(StagingFolders("/usr/local/bin").size(), c.cli_folders);
    if (c.app_folders == 1 && c.cli_folders == 1) {
      // The bundle staged in full, still under its staging name.
      EXPECT_EQ(Snapshot(app_folders[0] + "/candidate"), new_app_);
    }
  }
}

// Once "prepared" is stored, a failure makes Install call Rollback itself. The cases cover a
// rollback that succeeds, which stores "rolled_back" and returns the first error alone, and one
// that is refused, which leaves "activated" stored and joins both errors.
TEST_F(TransactionTest, FailuresAfterPreparedRollBack) {
#if !QUARRIX_UPDATE_FAILPOINTS
  GTEST_SKIP() << "needs a build with the update's failpoints";
#endif
  struct Case {
    std::string name;
    std::function<void(platform::codeseal::ScriptedVerifier&, ProductTools&)> arrange;
    std::string want;
    std::string stored_state;
    // False where the rollback refuses to move anything, so the old products are not expected
    // back.
    bool restored;
  };
  const Case cases[] = {
      {"exchange of the program fails",
       [](auto&, ProductTools& t) {
         // The program's staged copy vanishes just before its exchange.
         t.failpoint = [](std::string_view step) {
           // By now the bundle is already exchanged. With no backup for the program, the rollback
           // treats that entry as having nothing to restore, leaves the old program where it is
           // and swaps only the bundle back.
           if (step == "exchange:cli:before") {
             for (const auto& f : StagingFolders("/usr/local/bin")) fs::remove(f + "/previous");
           }
         };
       },
       "exchange ", "rolled_back", true},
      {"seal check after the swap fails",
       [](auto& v, ProductTools&) { v.FailFrom(kCLI, 2, "tool: program invalid"); },
       "tool: program invalid", "rolled_back", true},
      {"new bundle differs after the swap",
       [](auto&, ProductTools& t) {
         t.failpoint = [](std::string_view step) {
           // This step comes after the swap and before the final digest check. The altered binary
           // fails that check, and then also the rollback's inspection, because it matches neither
           // the previous nor the candidate digest.
           if (step == "activated") Put(kSorvenet + "/Contents/MacOS/Quarrix", "#!/bin/sh\n", 0755);
         };
       },
       kChanged + "; rollback needs attention: " + kChanged, "activated", false},
      {"seal check fails and so does the rollback",
       [](auto& v, ProductTools& t) {
         // The first seal check of this path is the one on the old program while staging; the
         // second is the one after the swap, so the failure lands only there.
         v.FailFrom(kCLI, 2, "tool: program invalid");
         t.failpoint = [](std::string_view step) {
           if (step == "activated") {
             // Spoils the old program's backup. Rollback inspects both entries before it moves
             // either, so the bundle is not restored even though its own backup is intact.
             std::ofstream(StagingFolders("/usr/local/bin")[0] + "/previous", std::ios::app) << "x";
           }
         };
       },
       "tool: program invalid; rollback needs attention: " + kChanged, "activated", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    InstallOld(kSorvenet);
    platform::codeseal::ScriptedVerifier verifier;
    ProductTools tools{.verifySeal = verifier.AsVerifier()};
    c.arrange(verifier, tools);
    Transaction tx;
    auto st = Run(kSorvenet, kCLI, tx, tools);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message().rfind(c.want, 0), 0u) << st.error().Message();
    EXPECT_EQ(Stored().State, c.stored_state);
    if (c.restored) ExpectOld(kSorvenet);
  }
}

// Each case spoils one thing after a good install. Whichever entry is at fault, both products must
// stay in place, which holds because Rollback checks every entry before restoring the first.
TEST_F(TransactionTest, RollbackRefusesBeforeMovingAnything) {
  struct Case {
    std::string name;
    std::function<void(Transaction&)> arrange;
    std::string want;
  };
  const Case cases[] = {
      {"backup outside a staging folder",
       [](Transaction& t) {
         // The backup itself stays intact and tx points to it, so only the folder's name can be
         // the reason for the refusal.
         fs::create_directory("/Applications/elsewhere");
         fs::rename(t.AppBackup, "/Applications/elsewhere/previous");
         t.AppBackup = "/Applications/elsewhere/previous";
       },
       "invalid rollback destination"},
      {"backup in a staging folder elsewhere",
       [](Transaction& t) { t.CLIBackup = "/tmp/.sorvenet-update-x/previous"; },
       "invalid rollback destination"},
      {"program backup changed",
       [](Transaction& t) { std::ofstream(t.CLIBackup, std::ios::app) << "x"; }, kChanged},
      {"bundle backup changed",
       [](Transaction& t) { Put(t.AppBackup + "/Contents/MacOS/Quarrix", "x", 0755); }, kChanged},
      {"installed program is neither", [](Transaction&) { Put(kCLI, "other", 0755); }, kChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    InstallOld(kSorvenet);
    Transaction tx;
    ASSERT_TRUE(Run(kSorvenet, kCLI, tx).has_value());
    c.arrange(tx);
    // Taken after arrange, because one case changes the installed program itself.
    auto before_app = Snapshot(kSorvenet), before_cli = Snapshot(kCLI);
    auto st = Rollback(job_, tx);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(Snapshot(kSorvenet), before_app);
    EXPECT_EQ(Snapshot(kCLI), before_cli);
    // Rollback stores a new state only after all restores, so a refusal leaves the record as the
    // install wrote it.
    EXPECT_EQ(Stored().State, "activated");
  }
}

TEST_F(TransactionTest, RollbackOfOddStates) {
  // The program was removed after the install: its backup is put back.
  InstallOld(kSorvenet);
  Transaction tx;
  ASSERT_TRUE(Run(kSorvenet, kCLI, tx).has_value());
  // With the target missing there is nothing to exchange, so the backup is renamed into the empty
  // path.
  fs::remove(kCLI);
  ASSERT_TRUE(Rollback(job_, tx).has_value());
  ExpectOld(kSorvenet);

  // A ".rejected" entry in the way fails before that product's exchange,
  // which stays whole; the bundle, restored after the program, is untouched.
  SetUp();
  InstallOld(kSorvenet);
  ASSERT_TRUE(Run(kSorvenet, kCLI, tx).has_value());
  Put(tx.CLIBackup + ".rejected", "");
  auto st = Rollback(job_, tx);
  ASSERT_FALSE(st.has_value());
  // The error keeps its EEXIST cause, so callers can recognize it without reading the message.
  EXPECT_TRUE(base::Is(st.error(), base::ErrExist)) << st.error().Message();
  EXPECT_EQ(Snapshot(kCLI), new_cli_);
  EXPECT_EQ(Snapshot(kSorvenet), new_app_);
  fs::remove(tx.CLIBackup + ".rejected");
  // The same tx works again once the obstacle is gone, because the refused attempt moved nothing.
  ASSERT_TRUE(Rollback(job_, tx).has_value());
  ExpectOld(kSorvenet);
}

// Each step of Install and Rollback where a crash can land, in order.
const char* const kInstallSteps[] = {
    "stage:app:copied",   "stage:cli:copied",    "stage:app:named",    "stage:cli:named",
    "prepared",           "exchange:app:before", "exchange:app:after", "exchange:cli:before",
    "exchange:cli:after", "activated",
};
// The program comes before the bundle because Rollback restores in the reverse order of the
// install.
const char* const kRollbackSteps[] = {
    "rollback:cli:exchanged", "rollback:cli:tidied", "rollback:app:exchanged",
    "rollback:app:tidied",    "rolled_back",
};

// Runs body in a child process that is killed with SIGKILL at step; true
// when it died there.
bool KilledAt(const std::string& step, const std::function<void(const ProductTools&)>& body) {
  // The child works on the same file system, so the parent sees exactly what the killed run left
  // there.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The seals were checked in the parent and are checked again after the
    // crash; the child only moves files, which keeps each run short.
    ProductTools tools{.verifySeal = [](const std::string&) { return base::Ok(); }};
    // SIGKILL cannot be caught, so no destructor or cleanup in the child gets to tidy up after the
    // step.
    tools.failpoint = [&](std::string_view at) {
      if (at == step) ::kill(::getpid(), SIGKILL);
    };
    body(tools);
    ::_exit(3);  // the step was never reached
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that never reaches the step exits with 3 and gives false, so a renamed or removed step
  // fails the caller's assertion instead of passing unnoticed.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

class KilledTest : public TransactionTest {
 protected:
  void SetUp() override {
#if !QUARRIX_UPDATE_FAILPOINTS
    GTEST_SKIP() << "needs a build with the update's failpoints";
#endif
    TransactionTest::SetUp();
  }
  // What the next start does: a half-done transaction is rolled back.
  void Recover() {
    // A kill before "prepared" leaves no record. Nothing was exchanged by then, so there is
    // nothing to undo.
    if (!fs::exists(job_ + "/transaction.json")) return;
    // The child's tx died with it; recovery has only the stored record to work from.
    Transaction tx = Stored();
    if (tx.State == "prepared" || tx.State == "activated") {
      auto st = Rollback(job_, tx);
      ASSERT_TRUE(st.has_value()) << st.error().Message();
    }
    EXPECT_EQ(Stored().State, "rolled_back");
  }
  // Whatever the moment, each product path holds a whole, sealed product.
  void ExpectWhole() {
    for (const std::string& p : {kSorvenet, kCLI}) {
      EXPECT_TRUE(platform::codeseal::Verify(p).has_value()) << p;
    }
  }
};

// Killed at "exchange:app:after", for example, the record says "prepared", the bundle is swapped
// and the program is not. Recovery then only renames the program's unused candidate and exchanges
// the bundle back.
TEST_F(KilledTest, WhileInstallingTheOldConsoleComesBack) {
  for (const char* step : kInstallSteps) {
    SCOPED_TRACE(step);
    SetUp();
    InstallOld(kSorvenet);
    ASSERT_TRUE(KilledAt(step, [&](const ProductTools& tools) {
      Transaction tx;
      auto checked = [](const std::string&, const Candidate&) { return base::Ok(); };
      (void)Install(job_, payload_, kSorvenet, kCLI, checked, candidate_, tx, tools);
    }));
    // Checked before Recover, so the crash alone must leave both paths usable.
    ExpectWhole();
    Recover();
    ExpectOld(kSorvenet);
  }
}

// The record stays "activated" until the last step, so recovery repeats the rollback. An entry
// already exchanged is only tidied, and one already tidied has no backup left and is passed over.
TEST_F(KilledTest, WhileRollingBackTheOldConsoleComesBack) {
  for (const char* step : kRollbackSteps) {
    SCOPED_TRACE(step);
    SetUp();
    InstallOld(kSorvenet);
    Transaction tx;
    ASSERT_TRUE(Run(kSorvenet, kCLI, tx).has_value());
    ASSERT_TRUE(KilledAt(step, [&](const ProductTools& tools) {
      Transaction again = tx;
      (void)Rollback(job_, again, tools);
    }));
    ExpectWhole();
    Recover();
    ExpectOld(kSorvenet);
  }
}

}  // namespace
}  // namespace quarrix::desktopupdate
