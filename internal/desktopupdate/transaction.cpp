// The install transaction and its rollback.
//
// Each replaced product gets a staging folder beside it. The new product is
// copied in as "candidate", checked, and renamed "previous" before the
// transaction is stored "prepared"; the swap then exchanges "previous" with
// the product path in one step, so "previous" holds the replaced product
// from that moment on. A restore exchanges the two back and renames the
// product taken out to "previous.rejected". No step ever leaves the product
// path empty, and an entry whose product path holds the previous digest
// while "previous" holds the candidate is one that was never swapped, or
// was restored already: only its name is tidied.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/desktopupdate/products.h"

namespace quarrix::desktopupdate {

namespace {

struct StagedProduct {
  std::string name;  // "app" or "cli", for the failpoints
  std::string target;
  std::string source;
  std::string folder;
  std::string stage;
  std::string backup;
  std::string old;
  std::string fresh;  // the announced digest
  bool app = false;
};

std::string ProductDigestPath(const std::string& path, bool app) {
  return app ? appBinary(path) : path;
}

void ReachFailpoint(const ProductTools& tools, const std::string& step) {
#if QUARRIX_UPDATE_FAILPOINTS
  if (tools.failpoint) tools.failpoint(step);
#else
  (void)tools;
  (void)step;
#endif
}

// Swaps the entries a and b in one step. A file system that cannot do it
// fails the swap: there is no fallback that could leave a name empty.
base::Status ExchangeEntries(const std::string& a, const std::string& b) {
#if defined(__APPLE__)
  if (::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) != 0) {
#else
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
#endif
    return base::PathError("exchange " + a + " with", b, errno);
  }
  return base::Ok();
}

// Renames from to to, failing when to exists.
base::Status RenameNoReplace(const std::string& from, const std::string& to) {
#if defined(__APPLE__)
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) != 0) {
#else
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
#endif
    return base::PathError("rename " + from + " to", to, errno);
  }
  return base::Ok();
}

base::Status StageProduct(StagedProduct& p, Transaction& tx, const ProductTools& tools) {
  TRY(regularPath(p.target));
  const std::string suffix = TRY(base::RandomHex(8));
  const std::string folder = base::DirName(p.target) + "/" + std::string(kStagingPrefix) + suffix;
  const std::string stage = folder + "/" + std::string(kStagedName);
  if (::mkdir(folder.c_str(), 0700) != 0) return base::PathError("mkdir", folder, errno);
  // The current product is checked while the new one is copied beside it:
  // the check mostly hashes, the copy mostly waits for the disk. A current
  // product that fails leaves no staging folder, as if nothing was copied.
  base::Status copied = base::Ok();
  std::thread copy([&] { copied = tools.copy(p.source, stage); });
  base::Status current = base::Ok();
  if (!tools.verifySeal(p.target)) {
    current = base::Error("current product integrity failed; repair it before upgrading");
  } else if (auto old = Digest(ProductDigestPath(p.target, p.app)); !old) {
    current = old.error();
  } else {
    p.old = std::move(*old);
  }
  copy.join();
  if (!current) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return current;
  }
  p.folder = folder;
  p.stage = stage;
  p.backup = p.folder + "/" + std::string(kBackupName);
  if (p.app) {
    tx.AppBackup = p.backup;
    tx.PreviousApp = p.old;
  } else {
    tx.CLIBackup = p.backup;
    tx.PreviousCLI = p.old;
  }
  TRY(copied);
  ReachFailpoint(tools, "stage:" + p.name + ":copied");
  return sameDigest(ProductDigestPath(p.stage, p.app), p.fresh);
}

// One product's side of a rollback.
struct RollbackEntry {
  std::string name;
  std::string target;
  std::string backup;
  std::string previous;
  std::string candidate;
  bool app = false;
};

enum class BackupState {
  kNoBackup,   // nothing to restore
  kUnswapped,  // product in place is the previous one, backup the candidate
  kSwapped,    // backup is the previous product, target the candidate
  kNoTarget,   // backup is the previous product, target missing
};

base::Status CheckRollbackDestination(const RollbackEntry& e) {
  const std::string folder = base::DirName(e.backup);
  if (!base::BaseName(folder).starts_with(kStagingPrefix) ||
      base::DirName(folder) != base::DirName(e.target)) {
    return base::Error("invalid rollback destination");
  }
  return base::Ok();
}

base::Result<BackupState> InspectEntry(const RollbackEntry& e) {
  struct stat st {};
  if (::lstat(e.backup.c_str(), &st) != 0) {
    if (errno == ENOENT) return BackupState::kNoBackup;
    return base::PathError("lstat", e.backup, errno);
  }
  bool target = ::lstat(e.target.c_str(), &st) == 0;
  if (!target && errno != ENOENT) return base::PathError("lstat", e.target, errno);
  if (target && sameDigest(ProductDigestPath(e.target, e.app), e.previous) &&
      sameDigest(ProductDigestPath(e.backup, e.app), e.candidate)) {
    return BackupState::kUnswapped;
  }
  TRY(sameDigest(ProductDigestPath(e.backup, e.app), e.previous));
  if (!target) return BackupState::kNoTarget;
  TRY(sameDigest(ProductDigestPath(e.target, e.app), e.candidate));
  return BackupState::kSwapped;
}

base::Status RestoreEntry(const RollbackEntry& e, const ProductTools& tools) {
  TRY(CheckRollbackDestination(e));
  const BackupState found = TRY(InspectEntry(e));
  const std::string folder = base::DirName(e.backup);
  const std::string dir = base::DirName(e.target);
  const std::string rejected = e.backup + std::string(kRejectedSuffix);
  switch (found) {
    case BackupState::kNoBackup:
      return base::Ok();
    case BackupState::kUnswapped:
      TRY(RenameNoReplace(e.backup, rejected));
      TRY(syncDir(folder));
      ReachFailpoint(tools, "rollback:" + e.name + ":tidied");
      return base::Ok();
    case BackupState::kNoTarget:
      TRY(RenameNoReplace(e.backup, e.target));
      TRY(syncDir(dir));
      return syncDir(folder);
    case BackupState::kSwapped: {
      // Refused before anything moves, so a failure leaves the swap whole.
      struct stat st {};
      if (::lstat(rejected.c_str(), &st) == 0) return base::PathError("rename", rejected, EEXIST);
      TRY(ExchangeEntries(e.backup, e.target));
      ReachFailpoint(tools, "rollback:" + e.name + ":exchanged");
      TRY(syncDir(dir));
      TRY(RenameNoReplace(e.backup, rejected));
      TRY(syncDir(folder));
      ReachFailpoint(tools, "rollback:" + e.name + ":tidied");
      return base::Ok();
    }
  }
  return base::Ok();
}

}  // namespace

base::Status Install(const std::string& job, const std::string& payload, const std::string& app,
                     const std::string& cli, const ProductVerifier& verify,
                     const Candidate& candidate, Transaction& tx, const ProductTools& tools) {
  TRY(verify(payload, candidate));
  tx = Transaction{.App = app,
                   .CLI = cli,
                   .CandidateApp = candidate.AppSHA256,
                   .CandidateCLI = candidate.CLISHA256};
  std::vector<StagedProduct> products;
  products.push_back(StagedProduct{.name = "app",
                                   .target = app,
                                   .source = payload + "/" + std::string(kPayloadApp),
                                   .fresh = candidate.AppSHA256,
                                   .app = true});
  if (!cli.empty()) {
    products.push_back(StagedProduct{.name = "cli",
                                     .target = cli,
                                     .source = payload + "/" + std::string(kPayloadCLI),
                                     .fresh = candidate.CLISHA256});
  }
  for (auto& p : products) TRY(StageProduct(p, tx, tools));
  // Every candidate checked: each takes the backup's name, which the swap
  // exchanges with the product path.
  for (auto& p : products) {
    TRY(RenameNoReplace(p.stage, p.backup));
    TRY(syncDir(p.folder));
    ReachFailpoint(tools, "stage:" + p.name + ":named");
  }

  const std::string record = job + "/" + std::string(kTransactionFile);
  tx.State = kStatePrepared;
  TRY(WriteJSON(record, tx));
  ReachFailpoint(tools, "prepared");

  base::Status st = [&]() -> base::Status {
    for (const auto& p : products) {
      ReachFailpoint(tools, "exchange:" + p.name + ":before");
      TRY(ExchangeEntries(p.backup, p.target));
      ReachFailpoint(tools, "exchange:" + p.name + ":after");
      TRY(syncDir(base::DirName(p.target)));
      TRY(syncDir(p.folder));
    }
    tx.State = kStateActivated;
    TRY(WriteJSON(record, tx));
    ReachFailpoint(tools, "activated");
    for (const auto& p : products) {
      TRY(sameDigest(ProductDigestPath(p.target, p.app), p.fresh));
      TRY(tools.verifySeal(p.target));
    }
    return base::Ok();
  }();
  if (st) return base::Ok();
  if (auto rb = Rollback(job, tx, tools); !rb) {
    return base::Errorf("%w; rollback needs attention: %v", st.error(), rb.error());
  }
  return st;
}

base::Status Rollback(const std::string& job, Transaction& tx, const ProductTools& tools) {
  const RollbackEntry entries[] = {
      {"app", tx.App, tx.AppBackup, tx.PreviousApp, tx.CandidateApp, true},
      {"cli", tx.CLI, tx.CLIBackup, tx.PreviousCLI, tx.CandidateCLI, tx.CLI == tx.App},
  };
  // Checked whole before anything moves.
  for (const auto& e : entries) {
    if (e.target.empty()) continue;
    TRY(CheckRollbackDestination(e));
    TRY(InspectEntry(e));
  }
  for (int i = 1; i >= 0; i--) {
    if (entries[i].target.empty()) continue;
    TRY(RestoreEntry(entries[i], tools));
  }
  tx.State = kStateRolledBack;
  TRY(WriteJSON(job + "/" + std::string(kTransactionFile), tx));
  ReachFailpoint(tools, "rolled_back");
  return base::Ok();
}

}  // namespace quarrix::desktopupdate
