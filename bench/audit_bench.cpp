// The cost of one audit Record (verifying walk, signature, append with file
// and directory fsync, checkpoint rewrite) against a plain append + fsync
// on the same disk, and how it grows with the size of the log. The log is
// pre-filled with correctly chained and signed entries so that large sizes
// do not take hours to reach. Set AUDIT_BENCH_DIR to choose the disk
// (default: the system temporary directory).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "internal/audit/entry.h"
#include "internal/audit/log.h"
#include "internal/audit/signing.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/keystore/store.h"

namespace quarrix::audit {
namespace {

namespace fs = std::filesystem;

class MemStore final : public keystore::Store {
 public:
  base::Status Delete(std::string_view) override { return base::Ok(); }
  base::Result<base::SecretBytes> Get(std::string_view) override {
    return base::SecretBytes(base::Bytes(32, 7));
  }
  base::Status Put(std::string_view, base::ByteView) override { return base::Ok(); }
};

std::string BenchDir() {
  const char* env = ::getenv("AUDIT_BENCH_DIR");
  fs::path base = env != nullptr ? fs::path(env) : fs::temp_directory_path();
  std::string tmpl = (base / "audit-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

Event BenchEvent() {
  Event e;
  e.Type = "file-upload";
  e.SessionID = "5f2b9c1e0a7d4e3f8b6c2a1d9e0f7b3c";
  e.RequestID = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
  e.ActorSubject = "admin-subject";
  e.ActorInstance = "admin-instance";
  e.AgentSubject = "agent-subject";
  e.AgentInstance = "0123456789abcdef0123456789abcdef";
  e.Result = "completed";
  e.Bytes = 1048576;
  e.Resource = "/srv/data/report.csv";
  return e;
}

std::string SegmentName(const std::string& log, uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%020llu", static_cast<unsigned long long>(n));
  return log + ".segment-" + buf;
}

// Writes a chain of about `bytes` bytes the way Record and rotation would.
void Prefill(const std::string& log, int64_t bytes) {
  auto key = std::move(*SigningKey::FromSeed(base::Bytes(32, 7)));
  const std::string pub = base::Base64RawEncode(key->Public());
  const Event ev = BenchEvent();
  Digest previous{};
  uint64_t seq = 0, segments = 0;
  int64_t total = 0;
  std::string file;
  auto rotate = [&] {
    segments++;
    RotationHeadFile head{1, segments, seq, base::HexEncode(previous), ""};
    std::string msg("Quarrix audit rotation v1", 25);
    msg.push_back('\0');
    msg += base::ToJSON(head);
    head.signature = base::Base64RawEncode(*key->Sign(base::AsBytes(msg)));
    std::FILE* f = std::fopen(SegmentName(log, segments).c_str(), "wb");
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    f = std::fopen((log + ".rotation.json").c_str(), "wb");
    const std::string json = base::ToJSON(head);
    std::fwrite(json.data(), 1, json.size(), f);
    std::fclose(f);
    file.clear();
  };
  while (total < bytes) {
    Entry e;
    e.version = 1;
    e.sequence = ++seq;
    e.time = base::FormatRFC3339Nano(base::WallClock::now());
    e.type = ev.Type;
    e.session_id = ev.SessionID;
    e.request_id = ev.RequestID;
    e.actor_subject = ev.ActorSubject;
    e.actor_instance = ev.ActorInstance;
    e.agent_subject = ev.AgentSubject;
    e.agent_instance = ev.AgentInstance;
    e.result = ev.Result;
    e.bytes = ev.Bytes;
    e.resource = ev.Resource;
    e.previous_hash = base::HexEncode(previous);
    e.public_key = pub;
    const Digest hash = *entryHash(e);
    e.hash = base::HexEncode(hash);
    e.signature = base::Base64RawEncode(*key->Sign(entrySignaturePayload(hash)));
    const std::string line = base::ToJSON(e) + "\n";
    if (static_cast<int64_t>(file.size() + line.size()) > kMaxFileSize) {
      seq--;  // the entry goes after the rotation, unchanged
      rotate();
      seq++;
    }
    file += line;
    total += static_cast<int64_t>(line.size());
    previous = hash;
  }
  std::FILE* f = std::fopen(log.c_str(), "wb");
  std::fwrite(file.data(), 1, file.size(), f);
  std::fclose(f);
  for (const auto& entry : fs::directory_iterator(fs::path(log).parent_path())) {
    fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write);
  }
}

struct Prepared {
  std::string dir;
  std::string log;
};

// One prefilled log per size, opened once (the first, full verification
// also writes the checkpoint that later Loggers start from).
const Prepared& PreparedLog(int64_t mib) {
  // Removed when the program ends.
  static struct Logs : std::map<int64_t, Prepared> {
    ~Logs() {
      for (const auto& [size, p] : *this) fs::remove_all(p.dir);
    }
  } logs;
  auto it = logs.find(mib);
  if (it != logs.end()) return it->second;
  Prepared p{BenchDir(), ""};
  p.log = p.dir + "/audit.jsonl";
  if (mib > 0) Prefill(p.log, mib << 20);
  MemStore store;
  auto opened = OpenWithStore(p.log, &store, "k");
  if (!opened) std::fprintf(stderr, "open: %s\n", opened.error().Message().c_str());
  return logs.emplace(mib, p).first->second;
}

void BM_PlainAppendFsync(benchmark::State& state) {
  const std::string dir = BenchDir();
  const std::string path = dir + "/plain.jsonl";
  const bool sync_dir = state.range(0) != 0;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const std::string line(640, 'x');
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ::fsync(fd);
    if (sync_dir) {
      int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  ::close(fd);
  fs::remove_all(dir);
}
BENCHMARK(BM_PlainAppendFsync)->ArgName("sync_dir")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One Record through the shared writer on a log of range(0) MiB.
void BM_Record(benchmark::State& state) {
  const Prepared& p = PreparedLog(state.range(0));
  MemStore store;
  auto writer = std::move(*OpenWriterWithStore(p.log, &store, "k"));
  if (auto st = writer->Prepare(); !st) state.SkipWithError(st.error().Message().c_str());
  const Event ev = BenchEvent();
  for (auto _ : state) {
    if (auto st = writer->Record(ev); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
  }
  state.counters["log_MiB"] = static_cast<double>(state.range(0));
}
// A fixed count keeps the log near its nominal size (200 entries add about
// 130 KB).
BENCHMARK(BM_Record)->ArgName("MiB")->Arg(0)->Arg(1)->Arg(16)->Arg(64)->Iterations(200)->Unit(
    benchmark::kMillisecond);

// A read: every line decoded and its signature checked.
void BM_Entries(benchmark::State& state) {
  const Prepared& p = PreparedLog(state.range(0));
  MemStore store;
  auto logger = std::move(*OpenWithStore(p.log, &store, "k"));
  for (auto _ : state) {
    auto entries = logger->Entries(100);
    if (!entries) state.SkipWithError(entries.error().Message().c_str());
  }
}
BENCHMARK(BM_Entries)->ArgName("MiB")->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarrix::audit
