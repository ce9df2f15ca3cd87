// Steps of the fleet task shared by its files and tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/desktop/checks/task_records.h"
#include "internal/tls/cryptoutil/aesgcm.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::desktop {

// Limits of the saved task files.
inline constexpr size_t kTaskCheckpointLimit = 5242816;
inline constexpr size_t kTaskFileLimit = 5242880;
inline constexpr size_t kTaskFilesLimit = 128;
inline constexpr uint64_t kTaskTotalLimit = 67108864;

// A fleet task request that may be prepared.
base::Status validateFleetRequest(const FleetReviewRequest& request);
// Makes a plain copy of a view read as an encoding and reading back would
// have: each byte of its text that is not part of valid UTF-8 becomes
// U+FFFD, so the page gets the same bytes. Run on copies, off the lock.
void repairFleetReview(FleetReview& view);

// The saved form of a live view: no code or checkpoint error, empty scopes,
// each task's results kept as the row's history.
void checkpointView(FleetReview& view);
// The digest of the review inside a saved task's JSON, by which an
// unchanged view is not written again (the time of the save is left out).
tls::cryptoutil::Digest256 savedReviewDigest(std::string_view json, const SavedFleetTask& saved);
// The additional data a task's checkpoint is sealed with.
std::string taskCheckpointAAD(std::string_view task_id);
// A checkpoint file's bytes opened and checked against the task it is read
// for (a task still active reads back as interrupted).
base::Result<SavedFleetTask> decodeTaskCheckpoint(base::ByteView file, std::string_view task_id,
                                                  const tls::cryptoutil::AES256GCM& aead);
// Newest first by the parsed time, ties (and unreadable times) by ID.
void sortSavedFleetTasks(std::vector<SavedFleetTask>& tasks);

// Operator mode's texts and merging.
std::string fleetStateLabel(std::string_view state);
// At most 600 code points, longer texts marked as cut.
std::string fleetRowSummary(std::string_view text);
std::vector<AIToolResult> mergeFleetToolResults(const std::optional<AIChatResponse>& earlier,
                                                const AIChatResponse& response);
// Rebuilds the status summary and state of an operator task; true when the
// model summary should now start (summaryStarted is then set).
bool summarizeFleetOperatorsLocked(FleetTask& job);
void cancelFleetOperatorViewLocked(FleetTask& job);

// The model summary's input and messages.
std::string fleetSummaryInput(const FleetReview& view);
inline constexpr std::string_view kFleetStopText =
    "已停止派发与本地等待；已执行的操作不会自动撤销，结果未知时请先核对设备。";
inline constexpr std::string_view kFleetOperatorFailed =
    "设备任务未完成，请核对已有执行结果；没有自动重试。";
inline constexpr std::string_view kCheckpointFailedPrefix = "任务进度保存失败：";

}  // namespace quarrix::desktop
