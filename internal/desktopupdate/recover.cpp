// Recovery of an interrupted install at a normal start.
//
// Only a half-done transaction whose helper and trial console are gone is
// acted on. What recovery cannot find or read (the update root, a record
// from another release, a job that vanished or is no longer private, a
// transaction that does not read, decode or name our products) is logged
// and left as it is: ending the start there would keep every later start
// from opening a console until someone repaired the files. The products
// are whole either way, since every swap is one exchange.
#include "internal/desktopupdate/recover.h"

#include <cstdio>
#include <ctime>

#include "internal/base/files.h"
#include "internal/desktopupdate/helper.h"
#include "internal/desktopupdate/internal.h"
#include "internal/desktopupdate/jobdir.h"

namespace quarrix::desktopupdate {

namespace {

constexpr std::string_view kRecordFile = "state.json";
constexpr size_t kRecordLimit = 65536;
constexpr size_t kTransactionLimit = 16384;

// The one field of the update record recovery needs; whatever else a
// record holds, this build or a later one, is passed over.
struct RecordedJob {
  std::string Job;
  static constexpr bool kJSONAllowUnknown = true;
  static constexpr auto Fields() {
    return base::FieldList(base::J("job", &RecordedJob::Job, base::kJSONOmitEmpty));
  }
};

void LogLine(const RecoverEnv& env, std::string_view line) {
  if (env.log) {
    env.log(line);
    return;
  }
  char when[64];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %.*s\n", when, int(line.size()), line.data());
}

bool LeftAlone(const RecoverEnv& env, std::string_view why, const base::Error& err) {
  LogLine(env, "update recovery skipped: " + std::string(why) + ": " + err.Message());
  return false;
}

}  // namespace

base::Result<bool> RecoverInterruptedUpdate(const RecoverEnv& env) {
  auto root_dir = RootDir();
  if (!root_dir) return LeftAlone(env, "update root", root_dir.error());
  const std::string root = *root_dir;
  auto record_text = readJobFile(root + "/" + std::string(kRecordFile), kRecordLimit);
  if (!record_text) {
    if (base::Is(record_text.error(), base::ErrNotExist)) return false;
    return LeftAlone(env, "update record unreadable", record_text.error());
  }
  RecordedJob record;
  if (auto st = base::FromJSON(*record_text, record); !st) {
    return LeftAlone(env, "update record unreadable", st.error());
  }
  if (record.Job.empty()) return false;
  if (auto st = ValidateJob(record.Job); !st) {
    return LeftAlone(env, "job " + record.Job, st.error());
  }

  auto tx_text = readJobFile(record.Job + "/" + std::string(kTransactionFile), kTransactionLimit);
  if (!tx_text) {
    if (base::Is(tx_text.error(), base::ErrNotExist)) return false;
    return LeftAlone(env, "transaction of " + record.Job, tx_text.error());
  }
  Transaction tx;
  if (auto st = strictJSON(*tx_text, tx); !st) {
    return LeftAlone(env, "transaction of " + record.Job, st.error());
  }
  if (tx.State != kStatePrepared && tx.State != kStateActivated) return false;
  if (auto st = ValidateTransaction(tx); !st) {
    return LeftAlone(env, "transaction of " + record.Job, st.error());
  }
  if (pidFileProcessAlive(record.Job + "/" + std::string(kHelperPIDFile), env.starts)) {
    return false;  // the helper is still at work
  }
  if (pidFileProcessAlive(record.Job + "/" + std::string(kTrialPIDFile), env.starts)) {
    return base::Error("an update candidate is still running; close it before recovery");
  }
  TRY(Rollback(record.Job, tx, env.tools));
  base::IgnoreError(
      WriteJSON(record.Job + "/" + std::string(kResultFile),
                UpdateResult{"interrupted installation recovered before opening remote work",
                             std::string(kResultRolledBack)}));
  TRY(env.open(tx.App, {}));
  return true;
}

}  // namespace quarrix::desktopupdate
