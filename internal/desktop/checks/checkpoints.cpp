// Saved fleet tasks: one AES-256-GCM sealed checkpoint per task under the
// history key, rewritten whenever the task's view changes; listed, opened
// and deleted by the page, never resumed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/checks/checks.h"
#include "internal/desktop/checks/task_internal.h"
#include "internal/desktop/private_file.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::desktop {
namespace {

using tls::cryptoutil::AES256GCM;

constexpr std::string_view kTaskAADPrefix = "quarrix-task-history/v1/";

bool activeSavedState(const std::string& state) {
  // Nothing summarizes after a restart, so a summary in progress reads back
  // like the other active states.
  return state == "running" || state == "validating" || state == "awaiting_approval" ||
         state == "summarizing";
}

}  // namespace

tls::cryptoutil::Digest256 savedReviewDigest(std::string_view json, const SavedFleetTask& saved) {
  // The review is the record's last member: its text lies between the head
  // the other members make and the closing brace. Should that ever not
  // hold, the whole file is digested, which costs only a rewrite per tick.
  const std::string head = base::ToJSON(
      SavedFleetTask{.Version = saved.Version, .UpdatedAt = saved.UpdatedAt, .Review = {}});
  const std::string empty = base::ToJSON(FleetReview{});
  if (head.size() > empty.size() + 1 && head.ends_with(empty + "}")) {
    const size_t start = head.size() - empty.size() - 1;
    if (json.size() > start && json.ends_with('}') &&
        json.substr(0, start) == std::string_view(head).substr(0, start)) {
      return tls::cryptoutil::Sha256(base::AsBytes(json.substr(start, json.size() - start - 1)));
    }
  }
  return tls::cryptoutil::Sha256(base::AsBytes(json));
}

std::string taskCheckpointAAD(std::string_view task_id) {
  return std::string(kTaskAADPrefix) + std::string(task_id);
}

void checkpointView(FleetReview& view) {
  view.Code.clear();
  view.CheckpointError.clear();
  if (!view.Devices) return;
  for (FleetReviewDevice& row : *view.Devices) {
    row.Scope = {};
    if (row.Task) {
      row.HistoryResults = row.Task->ToolResults;
      if (row.Task->ToolResult) row.HistoryResults.push_back(*row.Task->ToolResult);
      row.Task.reset();
    }
  }
}

base::Result<SavedFleetTask> decodeTaskCheckpoint(base::ByteView file, std::string_view task_id,
                                                  const AES256GCM& aead) {
  if (file.size() < AES256GCM::kNonceSize + AES256GCM::kTagSize) {
    return base::Error("invalid task checkpoint");
  }
  base::SecretBytes plain(file.size());
  base::MutableByteView all = plain.MutableView();
  std::copy(file.begin(), file.end(), all.begin());
  const size_t body = file.size() - AES256GCM::kNonceSize - AES256GCM::kTagSize;
  if (!aead.OpenInPlace(all.first(AES256GCM::kNonceSize),
                        all.subspan(AES256GCM::kNonceSize, body), all.last(AES256GCM::kTagSize),
                        base::AsBytes(taskCheckpointAAD(task_id)))) {
    return base::Error("task checkpoint integrity check failed");
  }
  SavedFleetTask saved;
  if (!base::FromJSON(base::AsString(all.subspan(AES256GCM::kNonceSize, body)), saved) ||
      saved.Version != 1 || saved.Review.ID != task_id) {
    return base::Error("task checkpoint identity mismatch");
  }
  if (activeSavedState(saved.Review.State)) {
    saved.Review.State = "interrupted";
    saved.Review.Code = "fresh_approval_required";
  }
  if (saved.Review.Devices) {
    for (FleetReviewDevice& row : *saved.Review.Devices) {
      row.Scope = {};
      row.Task.reset();
    }
  }
  return saved;
}

void sortSavedFleetTasks(std::vector<SavedFleetTask>& tasks) {
  // Times with their trailing zeros dropped do not sort as text.
  auto when = [](const SavedFleetTask& t) -> std::optional<base::WallTime> {
    auto parsed = base::ParseRFC3339(t.UpdatedAt);
    if (!parsed) return std::nullopt;
    return *parsed;
  };
  std::stable_sort(tasks.begin(), tasks.end(),
                   [&](const SavedFleetTask& a, const SavedFleetTask& b) {
                     auto ta = when(a), tb = when(b);
                     if (ta.has_value() != tb.has_value()) return ta.has_value();
                     if (ta && *ta != *tb) return *ta > *tb;
                     return a.Review.ID < b.Review.ID;
                   });
}

base::Result<std::string> Checks::taskRecordPath(std::string_view task_id) {
  if (!validDesktopID(task_id)) return base::Error("invalid task identity");
  const std::string state = core.GetConfig().StatePath;
  if (state.empty()) return base::Error("task state path missing");
  return base::JoinPath(base::JoinPath(base::DirName(state), "task-history"),
                        std::string(task_id) + ".enc");
}

base::Status Checks::saveFleetTask(const std::shared_ptr<FleetTask>& job) {
  // The rows' tool results, asked of the assistant before the history lock,
  // which ranks above the assistant's.
  std::vector<std::string> conversations;
  {
    std::lock_guard lock(core.mu);
    for (const FleetReviewDevice& row : job->view.rows()) {
      if (row.Task) conversations.push_back(row.Task->ConversationID);
    }
  }
  std::map<std::string, std::vector<AIToolResult>> results;
  for (const std::string& id : conversations) {
    std::string phase;
    AITiming timing;
    std::vector<AIToolResult> got;
    if (assistant.aiConversationState(id, phase, timing, got)) results[id] = std::move(got);
  }

  std::lock_guard history(taskHistoryMu);
  // The owner deleted this task's file while it was current.
  if (job->checkpointDeleted) return base::Ok();
  // The task's own copy and file buffer, kept from the last checkpoint:
  // assigned over, their memory is reused instead of faulted in afresh for
  // megabytes each tick. A plain copy cannot fail, so no empty view is ever
  // saved over a good checkpoint.
  SavedFleetTask& saved = job->checkpointRecord;
  {
    std::lock_guard lock(core.mu);
    saved.Review = job->view;
  }
  for (FleetReviewDevice& row : saved.Review.rows()) {
    if (!row.Task) continue;
    if (auto it = results.find(row.Task->ConversationID); it != results.end()) {
      row.Task->ToolResults = it->second;
    }
  }
  checkpointView(saved.Review);
  saved.Version = 1;
  saved.UpdatedAt = base::FormatRFC3339Nano(core.now());
  // The file is the nonce, the JSON sealed in place and the tag, in one
  // buffer; the one encoding serves the digest and the file.
  std::string& file = job->checkpointFile;
  file.assign(AES256GCM::kNonceSize, '\0');
  file.reserve(AES256GCM::kNonceSize + job->checkpointSizeHint.load() + AES256GCM::kTagSize + 4096);
  // Encoded in place: the encoder's own append, which ToJSON wraps.
  base::jsondetail::Encode(file, saved);
  const size_t body = file.size() - AES256GCM::kNonceSize;
  job->checkpointSizeHint.store(body);
  if (body > kTaskCheckpointLimit) return base::Error("task checkpoint exceeds 5 MiB");
  const tls::cryptoutil::Digest256 digest =
      savedReviewDigest(std::string_view(file).substr(AES256GCM::kNonceSize), saved);
  if (job->checkpointed && digest == job->checkpointDigest) return base::Ok();

  const std::string path = TRY(taskRecordPath(saved.Review.ID));
  const std::string dir = base::DirName(path);
  TRY(base::MkdirAllPrivate(dir));
  auto folder = base::OpenDirNoFollow(dir);
  if (!folder || !folder->directory || (folder->mode & 077) != 0) {
    return base::Error("unsafe task history directory");
  }
  const std::string own = base::BaseName(path);
  size_t count = 0;
  uint64_t total = body + 64;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".task-")) {
      // Writes take turns under taskHistoryMu, so a temporary found here
      // is what a write killed before its rename left behind.
      ::unlink(it->path().c_str());
      continue;
    }
    if (!name.ends_with(".enc") || name == own) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      return base::PathError("lstat", it->path().string(), errno);
    }
    count++;
    total += static_cast<uint64_t>(st.st_size);
  }
  if (ec) return base::Errorf("list task history: %s", ec.message());
  if (count > kTaskFilesLimit - 1 || total > kTaskTotalLimit) {
    return base::Error("task history full; delete old saved tasks");
  }

  AES256GCM aead = TRY(assistant.historyAEAD(true));
  base::Bytes nonce = TRY(base::RandomBytes(AES256GCM::kNonceSize));
  file.resize(file.size() + AES256GCM::kTagSize);
  base::MutableByteView all(reinterpret_cast<uint8_t*>(file.data()), file.size());
  std::copy(nonce.begin(), nonce.end(), all.begin());
  TRY(aead.SealInPlace(nonce, all.subspan(AES256GCM::kNonceSize, body),
                       base::AsBytes(taskCheckpointAAD(saved.Review.ID)),
                       all.last(AES256GCM::kTagSize)));
  TRY(base::WriteFileAtomic(path, all, {.mode = 0600, .temp_prefix = ".task-"}));
  job->checkpointDigest = digest;
  job->checkpointed = true;
  return base::Ok();
}

void Checks::noteFleetCheckpoint(const std::shared_ptr<FleetTask>& job) {
  base::Status saved = saveFleetTask(job);
  std::lock_guard lock(core.mu);
  job->view.CheckpointError =
      saved ? std::string() : std::string(kCheckpointFailedPrefix) + saved.error().Message();
}

void Checks::checkpointFleetUntilDone(const std::shared_ptr<FleetTask>& job,
                                      const fleetSignal& stop) {
  while (!stop.waitFor(taskLimits.checkpointTick)) noteFleetCheckpoint(job);
  noteFleetCheckpoint(job);
}

base::Result<SavedFleetTask> Checks::readSavedFleetTask(std::string_view task_id) {
  const std::string path = TRY(taskRecordPath(task_id));
  const base::Bytes file = TRY(readPrivateInvitationFile(path, kTaskFileLimit));
  const AES256GCM aead = TRY(assistant.historyAEAD(false));
  return decodeTaskCheckpoint(file, task_id, aead);
}

base::Result<std::optional<std::vector<SavedFleetTask>>> Checks::ListSavedFleetTasks() {
  const std::string probe = TRY(taskRecordPath(std::string(32, '0')));
  const std::string dir = base::DirName(probe);
  std::optional<std::vector<SavedFleetTask>> listed(std::in_place);
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return listed;
  for (std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(".enc")) names.push_back(std::move(name));
  }
  if (ec) return base::Errorf("list task history: %s", ec.message());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (listed->size() == kTaskFilesLimit) return base::Error("too many saved task records");
    auto saved = readSavedFleetTask(name.substr(0, name.size() - 4));
    if (!saved) return base::Errorf("saved task unreadable: %w", saved.error());
    listed->push_back(std::move(*saved));
  }
  sortSavedFleetTasks(*listed);
  return listed;
}

base::Result<SavedFleetTask> Checks::GetSavedFleetTask(std::string task_id) {
  return readSavedFleetTask(task_id);
}

base::Status Checks::DeleteSavedFleetTask(std::string task_id) {
  std::shared_ptr<FleetTask> current;
  {
    std::lock_guard lock(core.mu);
    if (fleetReview && fleetReview->view.ID == task_id) {
      if (fleetReview->view.State == "running") return base::Error("task is still running");
      current = fleetReview;
    }
  }
  std::lock_guard history(taskHistoryMu);
  const std::string path = TRY(taskRecordPath(task_id));
  if (::unlink(path.c_str()) != 0) return base::PathError("remove", path, errno);
  // A later checkpoint of this task (an approval turn, the shutdown) must
  // not bring the file back.
  if (current) current->checkpointDeleted = true;
  return base::Ok();
}

}  // namespace quarrix::desktop
