// Device and fleet metrics: the host collectors of each candidate platform
// run in turn on a device under a 25-second deadline, each connection stage
// goes to the page as it happens, a good record goes into the snapshot
// cache and every run leaves a small timing file. Records, never errors.
#include "internal/desktop/telemetry/metrics.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/desktop/telemetry/telemetry.h"
#include "internal/node/store.h"

namespace quarrix::desktop {
namespace {

constexpr int kFleetSlots = 3;
// The closing slash is part of the prefix: the folder's own path without it does not count as a
// macOS root.
constexpr std::string_view kDarwinRoot = "/Library/Application Support/Quarrix/";

// Truncates toward zero, so 1500 microseconds become 1 millisecond.
int64_t millis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool lowerHex32(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(kBlank);
  // Blank text must leave here, before npos is used as an offset. Past this point the second
  // search is sure to find a character: "  not linux\n" has first 2 and last 10, which gives a
  // length of 9.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

// The roots only change the order; all three platforms stay in the list, so a wrong hint costs
// extra attempts and not the result. A macOS root outranks a Windows one when both are granted.
std::vector<std::string> metricCandidates(const std::vector<std::string>& file_roots) {
  bool windows = false;
  bool darwin = false;
  for (const std::string& r : file_roots) {
    // Matches the shape "/C:/", where the character at index 1 may be anything. The length test
    // comes first so that r[3] exists.
    if (r.size() >= 4 && r[0] == '/' && r[2] == ':' && r[3] == '/') windows = true;
    if (r.starts_with(kDarwinRoot)) darwin = true;
  }
  if (darwin) return {"darwin", "linux", "windows"};
  if (windows) return {"windows", "linux", "darwin"};
  return {"linux", "darwin", "windows"};
}

// A non-zero exit or unparsable output moves on to the next platform, while an ended context or a
// failed connection stops the loop, as another platform's command would meet the same obstacle.
// The first output that parses wins and discards the failures gathered before it.
DeviceMetrics collectHostMetrics(const base::Context& ctx, std::string_view instance,
                                 const std::vector<std::string>& candidates,
                                 std::string_view observer_url, const hostMetricExecutor& exec,
                                 const base::NowFunc& now) {
  DeviceMetrics record;
  record.Instance = std::string(instance);
  std::vector<std::string> failures;
  for (const std::string& platform : candidates) {
    if (auto err = ctx.Err()) {
      failures.push_back(err->Message());
      break;
    }
    const std::vector<std::string> args = hostInventoryCommand(platform, observer_url);
    base::BufferReader none(base::Bytes{});
    // Fresh captures for each attempt keep one platform's output out of the next one's parse and
    // error text.
    boundedCapture out, errors;
    admincore::ShellOutcome run = exec(ctx, args, &none, &out, &errors);
    // Err is a result, so false here means that the executor itself failed and Exit says nothing.
    if (!run.Err) {
      failures.push_back(
          base::Errorf("host metrics connection failed: %w", run.Err.error()).Message());
      break;
    }
    if (run.Exit.Code != 0) {
      failures.push_back(base::Sprintf("%s host metric command failed (exit %d): %s",
                                       args.empty() ? "" : args[0].c_str(), run.Exit.Code,
                                       std::string(trimmed(errors.bytes())).c_str()));
      continue;
    }
    // Output of every platform goes through this one parser, so its error texts say "Windows" for
    // a Linux device too.
    auto parsed = parseWindowsMetrics(instance, out.bytes());
    if (!parsed) {
      // What reached the parser is the last platform tried; nothing else stays.
      record = DeviceMetrics{};
      record.Platform = platform;
      failures.push_back(parsed.error().Message());
      continue;
    }
    // The parsed record replaces the whole of the old one, so the fields set here have to follow
    // it.
    record = std::move(*parsed);
    record.Platform = platform;
    record.Cached = false;
    record.CheckedAt = base::FormatRFC3339(now());
    return record;
  }
  // A refused parse resets the record and with it the instance, so it is set again.
  record.Instance = std::string(instance);
  if (failures.empty()) {
    record.Error = "host metrics are unavailable";
  } else {
    record.Error = failures[0];
    for (size_t i = 1; i < failures.size(); i++) record.Error += "\n" + failures[i];
  }
  return record;
}

// The markers are searched in list order and the first one found wins, wherever it stands in the
// text: "context deadline exceeded after EOF" gives "EOF". The search is case-sensitive.
std::string metricResult(std::string_view error) {
  if (error.empty()) return "ok";
  for (std::string_view marker :
       {"EOF", "connection reset", "deadline", "invalid native Owner execution request"}) {
    if (error.find(marker) != std::string_view::npos) return std::string(marker);
  }
  return "failed";
}

std::string metricTimingPath(std::string_view state_path, std::string_view instance) {
  // The digit check also keeps slashes and dots out of the file name, so the file stays in the
  // state file's folder.
  if (!lowerHex32(instance) || state_path.empty()) return "";
  return base::JoinPath(base::DirName(state_path),
                        "metrics-timing-" + std::string(instance) + ".json");
}

std::shared_ptr<metricStages> metricStages::Make(base::MonoTime start,
                                                 std::function<base::MonoTime()> mono, Emit emit) {
  // The constructor is private, which rules out make_shared. A shared_ptr has to own the object,
  // since Trace relies on shared_from_this.
  return std::shared_ptr<metricStages>(new metricStages(start, std::move(mono), std::move(emit)));
}

admincore::ConnectionTrace metricStages::Trace() {
  return [self = shared_from_this()](std::string_view stage, base::Duration elapsed) {
    self->report(stage, elapsed);
  };
}

void metricStages::report(std::string_view stage, base::Duration elapsed) {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    // Past the limit a stage is not kept, but control still reaches the emit below.
    if (stages_.size() < kMetricStageLimit) {
      stages_.push_back({.Stage = std::string(stage),
                         .DurationMillis = millis(elapsed),
                         .SinceStartMillis = millis(mono_() - start_)});
    }
  }
  // Outside the lock: the page's event sink may take its time.
  emit_(stage);
}

std::vector<metricTiming> metricStages::Finish() {
  std::lock_guard lock(mu_);
  // Setting the flag and copying the list under one lock means that no stage can be added after
  // the copy.
  done_ = true;
  return stages_;
}

void Telemetry::rememberMetricTiming(std::string_view instance, base::MonoTime start,
                               std::vector<metricTiming> stages, std::string_view error) {
  const std::string path = metricTimingPath(core.GetConfig().StatePath, instance);
  if (path.empty()) return;
  metricTimingFile file;
  file.Instance = std::string(instance);
  file.At = base::FormatRFC3339Nano(core.now());
  // Measured before the file is written, so the write's own time is not counted.
  file.ElapsedMillis = millis(core.monoNow() - start);
  file.Result = metricResult(error);
  file.Stages = std::move(stages);
  // A failed write is dropped: the timing file must not turn a good record into an error.
  base::IgnoreError(node::WritePublicFile(path, base::AsBytes(base::ToJSON(file) + "\n")));
}

DeviceMetrics Telemetry::runDeviceMetrics(base::Context run, const admincore::DeviceView& row,
                                    const std::shared_ptr<const admincore::Client>& device,
                                    const std::shared_ptr<metricStages>& stages) {
  const std::string& instance = row.Instance;
  DeviceMetrics record;
  record.Instance = instance;

  // Settled before the executor exists, so a failure here returns without sending the device a
  // command.
  auto account = core.desktopNativeOwnerAccount(instance);
  if (!account) {
    record.Error = account.error().Message();
    return record;
  }
  // An empty account is no failure: the run goes on under the context it was given.
  if (!account->empty()) run = admincore::WithOwnerAccount(run, *account);

  // Stays empty when no connection entry names the device; the command is then built without an
  // observer address.
  std::string observer;
  const DesktopConfig cfg = core.GetConfig();
  for (const DeviceConnection& c : cfg.Connections) {
    if (c.Instance == instance) {
      observer = relayAddressURL(c.RelayURL);
      break;
    }
  }
  hostMetricExecutor exec;
  if (metricExecutorForTesting) {
    exec = metricExecutorForTesting(instance, stages->Trace());
  } else {
    // Holds its own reference to the client, so the client lives as long as the executor.
    exec = [c = device](const base::Context& x, const std::vector<std::string>& args,
                        base::Reader* in, base::Writer* out,
                        base::Writer* err) { return c->Exec(x, args, in, out, err); };
  }
  record = collectHostMetrics(run, instance, metricCandidates(row.FileRoots), observer, exec, core.now);
  // Only a complete success is cached, so a failed run leaves the device's earlier snapshot in
  // place.
  if (record.Error.empty() && !record.CheckedAt.empty()) rememberHostSnapshot(row, record);
  return record;
}

DeviceMetrics Telemetry::deviceMetrics(const admincore::DeviceView& row) {
  DeviceMetrics record;
  record.Instance = row.Instance;
  // The checks up to the client lookup come before the clock starts, so a refused device gets
  // neither progress events nor a timing file.
  if (row.Status != "paired" || !row.Shell) {
    record.Error = "Exec is not authorized for this paired device";
    return record;
  }
  auto device = core.clientForDevice(row.Instance);
  if (!device) {
    record.Error = device.error().Message();
    return record;
  }
  // Under the console's own context, not the page call's: a run ends with
  // the console.
  auto [limited, cancel] = base::WithTimeout(core.context(), metricsTimeout);
  const base::MonoTime start = core.monoNow();
  // The emit callback keeps this copy, because a client task may still hold the trace after this
  // frame and row are gone.
  const std::string instance = row.Instance;
  std::shared_ptr<metricStages> stages =
      metricStages::Make(start, core.monoNow, [this, instance](std::string_view stage) {
        core.emit("metrics:progress", std::map<std::string, std::string>{{"instance", instance},
                                                                    {"stage", std::string(stage)}});
      });
  base::Context run = admincore::WithConnectionTrace(limited, stages->Trace());
  record = runDeviceMetrics(run, row, *device, stages);
  // The timing file first, then the deadline's release, on every way out.
  rememberMetricTiming(instance, start, stages->Finish(), record.Error);
  cancel();
  return record;
}

DeviceMetrics Telemetry::GetDeviceMetrics(std::string instance) {
  DeviceMetrics record;
  record.Instance = instance;
  auto rows = core.devices();
  if (!rows) {
    record.Error = rows.error().Message();
    return record;
  }
  for (const admincore::DeviceView& row : *rows) {
    // The comparison is exact, letter case included.
    if (row.Instance == instance) return deviceMetrics(row);
  }
  record.Error = "exact paired device not found";
  return record;
}

Listed<DeviceMetrics> Telemetry::GetFleetMetrics() {
  auto rows = core.devices();
  if (!rows) {
    DeviceMetrics failed;
    failed.Error = rows.error().Message();
    // A failed listing shows up as one record without an instance, so the caller can tell it from
    // an empty fleet.
    return std::vector<DeviceMetrics>{std::move(failed)};
  }
  // Three workers take the rows in order, so at most three devices run at
  // once and the slots fill in list order; each writes only its own slot.
  std::vector<DeviceMetrics> out(rows->size());
  std::atomic<size_t> next = 0;
  {
    std::vector<std::jthread> workers;
    // With fewer rows than slots no idle thread is started; with no rows there are no workers and
    // the list is empty.
    const size_t n = std::min<size_t>(kFleetSlots, rows->size());
    for (size_t w = 0; w < n; w++) {
      workers.emplace_back([&] {
        // fetch_add hands each index to one worker, and each worker stops at its first index past
        // the end: ten rows and three workers leave next at 13.
        for (size_t i; (i = next.fetch_add(1)) < rows->size();) out[i] = deviceMetrics((*rows)[i]);
      });
    }
  }
  // The jthreads joined when the scope above closed, so all slots are filled and no worker still
  // refers to rows or out.
  return out;
}

Telemetry::Telemetry(Core& c, Host& h, const AppOptions&) : core(c), host(h) {}

}  // namespace quarrix::desktop
