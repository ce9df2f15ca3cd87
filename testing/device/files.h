// The device's file service for tests, served on "file" streams: paths
// confined to the granted roots, uploads kept by transfer identifier so a
// repeat resumes, downloads from the console's offset, list, stat, mkdir,
// remove and rename, with reason codes. Written from the wire records.
// Fault knobs bend each step.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "testing/device/agent.h"

namespace quarrix::testing {

// Where a stall or close strikes.
enum class FileStep {
  kNone,
  kRequest,  // the request read, before any answer
  kData,     // once the transfer's position reached fault_at bytes
  kResult,   // before the final result
};

struct DeviceFileFaults {
  // Offered as the resume offset of every upload, or answered as the offset
  // of every download, instead of the right one.
  std::optional<int64_t> resume_offset;
  // Downloads send one changed byte, so the whole-file hash fails.
  bool wrong_hash = false;
  // Upload acknowledgements carry another hash.
  bool bad_ack = false;
  // A listing's result comes as a frame longer than frames may be.
  bool oversized_listing = false;
  // Final results carry this version instead of 1.
  std::optional<uint16_t> result_version;
  // Stops answering (reads and drops until the console closes), or closes.
  FileStep stall_at = FileStep::kNone;
  FileStep close_at = FileStep::kNone;
  int64_t fault_at = 0;  // file position of a kData fault
  bool operator==(const DeviceFileFaults&) const = default;
};

struct DeviceFilesOptions {
  // Absolute directories the console may reach; everything else is refused.
  std::vector<std::string> roots;
  // Where unfinished uploads wait, one file per transfer identifier.
  std::string partial_dir;
  DeviceFileFaults faults;
};

// One request as the device read it.
struct SeenFileRequest {
  std::string operation;
  std::string path;
  std::string transfer_id;
  int64_t offset = 0;  // a download's offset, or an upload's resume offset offered
};

class DeviceFiles {
 public:
  explicit DeviceFiles(DeviceFilesOptions opts);

  // The handler for "file" streams; this object must outlive the agent.
  AgentStreamHandler Handler();
  void SetFaults(const DeviceFileFaults& faults);
  // Faults for requests of this exact path only, in place of the others;
  // empty faults remove them.
  void SetPathFaults(const std::string& path, const DeviceFileFaults& faults);

  std::vector<SeenFileRequest> Requests() const;
  // Waits until no operation holds a path; false when timeout passed first.
  bool WaitIdle(base::Duration timeout) const;

 private:
  struct Lock;
  void Serve(base::Conn& conn);
  DeviceFileFaults Faults(const std::string& path) const;

  const DeviceFilesOptions opts_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  DeviceFileFaults faults_;
  std::map<std::string, DeviceFileFaults> path_faults_;
  std::set<std::string> busy_;
  std::vector<SeenFileRequest> requests_;
};

}  // namespace quarrix::testing
