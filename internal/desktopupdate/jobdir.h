// The update root and its job directories: the only channel between the
// console, the update helper and the console on trial. Each process hands
// the next its files here and polls for the files it waits on, so every JSON
// file is replaced whole (WriteJSON) and read back whole.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/platform/procinfo/procinfo.h"

namespace quarrix::desktopupdate {

// Files of a job directory.
inline constexpr std::string_view kChannelFile = "channel.json";
inline constexpr std::string_view kKitPartFile = "kit.zip.part";
inline constexpr std::string_view kKitFile = "kit.zip";
inline constexpr std::string_view kPayloadDir = "payload";
inline constexpr std::string_view kPlanFile = "plan.json";
inline constexpr std::string_view kHelperLogFile = "helper.log";
inline constexpr std::string_view kHelperPIDFile = "helper-pid.json";
inline constexpr std::string_view kHelperReadyFile = "helper-ready";
inline constexpr std::string_view kTransactionFile = "transaction.json";
inline constexpr std::string_view kHealthyFile = "healthy";
inline constexpr std::string_view kTrialPIDFile = "trial-pid.json";
inline constexpr std::string_view kTrialAbortFile = "trial-abort";
inline constexpr std::string_view kTrialExitedFile = "trial-exited";
inline constexpr std::string_view kResultFile = "result.json";
inline constexpr std::string_view kJobsDir = "jobs";
inline constexpr std::string_view kJobPrefix = "job-";

// Transaction states.
inline constexpr std::string_view kStatePrepared = "prepared";
inline constexpr std::string_view kStateActivated = "activated";
inline constexpr std::string_view kStateCommitted = "committed";
inline constexpr std::string_view kStateRolledBack = "rolled_back";

// What the console hands the helper (plan.json).
struct Plan {
  std::string App;  // empty: the default bundle
  int64_t PID = 0;
  std::string Action;  // "install" or "rollback"
  std::string PreviousApp;
  std::string PreviousCLI;  // empty: no command-line program to replace

  static constexpr auto Fields() {
    return base::FieldList(base::J("app", &Plan::App, base::kJSONOmitEmpty),
                           base::J("pid", &Plan::PID), base::J("action", &Plan::Action),
                           base::J("previous_app", &Plan::PreviousApp),
                           base::J("previous_cli", &Plan::PreviousCLI));
  }
};

// The record of one install (transaction.json); every key always written.
struct Transaction {
  std::string App;
  std::string CLI;
  std::string AppBackup;
  std::string CLIBackup;
  std::string PreviousApp;
  std::string PreviousCLI;
  std::string CandidateApp;
  std::string CandidateCLI;
  std::string State;

  static constexpr auto Fields() {
    return base::FieldList(base::J("app", &Transaction::App), base::J("cli", &Transaction::CLI),
                           base::J("app_backup", &Transaction::AppBackup),
                           base::J("cli_backup", &Transaction::CLIBackup),
                           base::J("previous_app", &Transaction::PreviousApp),
                           base::J("previous_cli", &Transaction::PreviousCLI),
                           base::J("candidate_app", &Transaction::CandidateApp),
                           base::J("candidate_cli", &Transaction::CandidateCLI),
                           base::J("state", &Transaction::State));
  }
  friend bool operator==(const Transaction&, const Transaction&) = default;
};

// The outcome of a failed install or of a rollback (result.json).
struct UpdateResult {
  std::string Error;
  std::string State;  // "failed" or "rolled_back"

  static constexpr auto Fields() {
    return base::FieldList(base::J("error", &UpdateResult::Error),
                           base::J("state", &UpdateResult::State));
  }
};

// The user's configuration directory joined with "quarrix" and "updates".
base::Result<std::string> RootDir();

// No error when path is a job directory: directly in the jobs folder of the
// update root, named "job-…", reached without symbolic links and private.
base::Status ValidateJob(const std::string& path);

// Replaces path with text through a fresh temporary file beside it (created
// exclusively under a random name, so one left by a power cut stands in no
// later write's way), removed on every way out, then flushes the directory.
base::Status writeJSONText(const std::string& path, std::string_view text);

// Replaces path with the JSON form of value (two-space indent and one line
// end), atomically and durably.
template <class T>
base::Status WriteJSON(const std::string& path, const T& value) {
  return writeJSONText(path, base::ToJSONIndent(value, "", "  ") + "\n");
}

// Writes a marker file (or channel.json) whole in one call: created with
// mode 0600 or truncated, never through a symbolic link.
base::Status writeMarker(const std::string& path, std::string_view text);

// Reads a small file of the update root or a job directory, not through a
// symbolic link.
base::Result<std::string> readJobFile(const std::string& path, size_t limit);

// Flushes a directory's entries to disk.
base::Status syncDir(const std::string& dir);

// No error when neither path nor any ancestor is a symbolic link and all of
// them exist.
base::Status regularPath(const std::string& path);

// SHA-256 of a file's content as 64 lowercase hexadecimal digits.
base::Result<std::string> Digest(const std::string& path);

// No error when the file at path, reached without symbolic links, has the
// expected digest; "installed application changed; refusing replacement"
// when it has another.
base::Status sameDigest(const std::string& path, std::string_view expected);

// True while process pid exists (our own or another user's).
bool processAlive(pid_t pid);

// Whether process pid is alive and started no later than written (give or
// take a scheduler tick): one that started later only reuses the id.
bool processAliveSince(
    pid_t pid, std::chrono::system_clock::time_point written,
    const platform::procinfo::StartTimeReader& starts = platform::procinfo::StartTime);

// Whether the process named by a process id file (a JSON number) is alive
// and is the one that wrote it: a process that started after the file was
// written only reuses its id. A missing or unreadable file, or an id not
// above 1, names no process.
bool pidFileProcessAlive(
    const std::string& pid_file,
    const platform::procinfo::StartTimeReader& starts = platform::procinfo::StartTime);

}  // namespace quarrix::desktopupdate
