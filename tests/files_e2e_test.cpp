// File transfers and remote file operations end to end on loopback: the
// device client against the test device's file service over the test relay,
// direct TCP and a logical stream of a multiplexed parent, every refusal with its message,
// interrupted transfers resumed, silent devices, and the audit records read back with the log's
// reader. Also the private OpenSSH server the benchmark compares with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/admincore/steps.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/json_record.h"
#include "internal/codec/codec.h"
#include "internal/filetransfer/filetransfer.h"
#include "internal/node/store.h"
#include "internal/session/diagnostic.h"
#include "internal/session/dual_identity.h"
#include "internal/state/test_util.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "internal/transport/wss/wss.h"
#include "internal/yamux/session.h"
#include "testing/device/agent.h"
#include "testing/device/files.h"
#include "testing/eventually.h"
#include "testing/network/relay.h"
#include "testing/services/sshd.h"
#include "tests/rig/console_test.h"

extern char** environ;

namespace quarrix {
namespace {

using admincore::Client;
using admincore::Config;
using testing::FileStep;
using namespace std::chrono_literals;

const std::string kRoute = "device-files";
const std::string kToken(40, 'f');

// The relay pairs one waiting console per route, so crash trials that run
// side by side each have a route, a client and a device end of their own.
constexpr int kCrashWorkers = 4;
// A crash trial's child gives up after five minutes (files_child.cpp); the
// wait for it ends a little later.
constexpr auto kChildDeadline = 5min + 30s;
std::string CrashRoute(int w) { return kRoute + "-" + std::to_string(w); }

base::Context Bounded() { return base::WithTimeout(base::Context::Background(), 60s).first; }

base::Bytes Pattern(size_t n, uint8_t seed = 0) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 131 + i / 977 + seed);
  return b;
}

std::string HexSha(base::ByteView b) {
  auto d = tls::cryptoutil::Sha256(b);
  return base::HexEncode(base::ByteView(d.data(), d.size()));
}

class FilesE2ETest : public testing::ConsoleTest {
 protected:
  void SetUp() override {
    std::vector<std::string> routes = {kRoute};
    for (int w = 0; w < kCrashWorkers; w++) routes.push_back(CrashRoute(w));
    ASSERT_NO_FATAL_FAILURE(StartConsole(routes, kRoute, kToken));
    root_ = Path("device/root");
    ASSERT_TRUE(base::MkdirAllPrivate(root_));
    ASSERT_TRUE(base::MkdirAllPrivate(Path("device/partial")));
    ASSERT_TRUE(base::MkdirAllPrivate(Path("local")));
    device_ = std::make_unique<testing::DeviceFiles>(
        testing::DeviceFilesOptions{.roots = {root_}, .partial_dir = Path("device/partial")});
    ASSERT_NO_FATAL_FAILURE(Pair());
    StartAgent();
  }

  std::string Remote(std::string_view name) const { return root_ + "/" + std::string(name); }

  static void Write(const std::string& path, base::ByteView data) {
    ASSERT_TRUE(base::WriteFileAtomic(path, data));
  }
  static base::Bytes ReadBack(const std::string& path) {
    return base::ReadFileLimited(path, {.limit = 1 << 27, .require_private = false})
        .value_or(base::ToBytes("<missing>"));
  }

  void Pair() {
    state::Permission grant;
    grant.Diagnostic = true;
    grant.FileRoots = {root_};
    auto paired = testing::PairDevice(*client_, Path("x"), "edge", grant);
    ASSERT_TRUE(paired) << paired.error().Message();
    agent_opts_ = paired->Options();
    agent_opts_.handlers["file"] = device_->Handler();
  }

  testing::AgentOptions AgentOptions() const { return testing::CopyOptions(agent_opts_); }

  void StartAgent() { agent_ = AgentOn(kRoute); }

  std::unique_ptr<testing::Agent> AgentOn(const std::string& route) const {
    auto agent = std::make_unique<testing::Agent>(AgentOptions());
    EXPECT_TRUE(testing::ServeOnRelay(*agent, *relay_, route, kToken));
    return agent;
  }

  // The records written since `from`: pairs of "started" and the final one.
  struct Pairing {
    std::string type, result, reason;
    int64_t bytes;
  };
  void ExpectRecords(size_t from, const std::vector<Pairing>& want) {
    auto all = AuditRecords();
    ASSERT_EQ(all.size(), from + 2 * want.size());
    for (size_t i = 0; i < want.size(); i++) {
      const audit::Record& s = all[from + 2 * i];
      const audit::Record& f = all[from + 2 * i + 1];
      EXPECT_EQ(s.Type, want[i].type);
      EXPECT_EQ(s.Result, "started");
      EXPECT_EQ(s.Bytes, 0);
      EXPECT_EQ(f.Type, want[i].type);
      EXPECT_EQ(f.Result, want[i].result) << want[i].type;
      EXPECT_EQ(f.ReasonCode, want[i].reason) << want[i].type;
      EXPECT_EQ(f.Bytes, want[i].bytes) << want[i].type;
      EXPECT_EQ(f.RequestID, s.RequestID);
      EXPECT_EQ(f.SessionID, s.SessionID);
      EXPECT_EQ(s.RequestID.size(), 32u);
      EXPECT_EQ(s.AuthorizationKind, "direct-pairing");
      EXPECT_EQ(s.AgentSubject, "edge");
    }
  }

  std::string root_;
  std::unique_ptr<testing::DeviceFiles> device_;
  testing::AgentOptions agent_opts_;
  std::unique_ptr<testing::Agent> agent_;  // stops before the device and relay
};

TEST_F(FilesE2ETest, FilesRoundTripOverTheRelayWithTheirRecords) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{1} << 20, size_t{3} * 1048576 + 17}) {
    SCOPED_TRACE(size);
    const base::Bytes data = Pattern(size, static_cast<uint8_t>(size));
    const std::string name = "f" + std::to_string(size);
    Write(Path("local/" + name), data);
    const size_t from = AuditRecords().size();
    std::vector<int64_t> up_progress;
    auto up = client_->Upload(Bounded(), Path("local/" + name), Remote(name), false,
                              [&](int64_t done, int64_t) { up_progress.push_back(done); });
    ASSERT_TRUE(up) << up.error().Message();
    EXPECT_EQ(up->Bytes, static_cast<int64_t>(size));
    EXPECT_EQ(up->Hash, HexSha(data));
    EXPECT_EQ(ReadBack(Remote(name)), data);
    EXPECT_EQ(up_progress.empty() ? 0 : up_progress.back(), static_cast<int64_t>(size));

    auto down = client_->Download(Bounded(), Remote(name), Path("back/" + name), nullptr);
    ASSERT_TRUE(down) << down.error().Message();
    EXPECT_EQ(down->Bytes, static_cast<int64_t>(size));
    EXPECT_EQ(down->Hash, HexSha(data));
    EXPECT_EQ(ReadBack(Path("back/" + name)), data);
    EXPECT_FALSE(std::filesystem::exists(Path("back/" + name + ".quarrix-part")));
    EXPECT_NE(up->RequestID, down->RequestID);
    ExpectRecords(from, {{"file-upload", "completed", "", static_cast<int64_t>(size)},
                         {"file-download", "completed", "", static_cast<int64_t>(size)}});
    auto all = AuditRecords();
    EXPECT_EQ(all[from].SessionID, up->SessionID);
    EXPECT_EQ(all[from].RequestID, up->RequestID);
    EXPECT_EQ(all[from + 2].RequestID, down->RequestID);
  }
  // The JSON form of a transfer result.
  auto r = client_->Upload(Bounded(), Path("local/f1"), Remote("f1"), true, nullptr).value();
  EXPECT_EQ(base::ToJSON(r),
            base::Sprintf(R"({"session_id":"%s","request_id":"%s","bytes":1,"sha256":"%s"})",
                          r.SessionID, r.RequestID, r.Hash));
}

TEST_F(FilesE2ETest, FilesRoundTripOverDirectTCP) {
  const std::string address = agent_->ListenDirect("127.0.0.1:0").value();
  for (size_t size : {size_t{0}, size_t{1}, size_t{1} << 20, size_t{5} * 1048576 + 3}) {
    SCOPED_TRACE(size);
    const base::Bytes data = Pattern(size, 7);
    Write(Path("local/d"), data);
    const size_t before = AdminUpgrades();
    auto s = admincore::openFreshOn(*client_, Bounded(), "file", address, "g1");
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->Info.Transport, "direct-tcp");
    auto up = filetransfer::UploadFile(Bounded(), *s->Secure, Path("local/d"), "req-up", "",
                                       Remote("d"), true, {}, nullptr);
    ASSERT_TRUE(up) << up.error().Message();
    ASSERT_TRUE(s->Close());
    s = admincore::openFreshOn(*client_, Bounded(), "file", address, "g1");
    ASSERT_TRUE(s) << s.error().Message();
    auto down = filetransfer::DownloadFile(Bounded(), *s->Secure, 0, "req-down", "", Remote("d"),
                                           Path("back/d"), nullptr);
    ASSERT_TRUE(down) << down.error().Message();
    ASSERT_TRUE(s->Close());
    EXPECT_EQ(ReadBack(Remote("d")), data);
    EXPECT_EQ(ReadBack(Path("back/d")), data);
    EXPECT_EQ(AdminUpgrades(), before) << "direct transfers touched the relay";
  }
}

TEST_F(FilesE2ETest, FilesRoundTripOverALogicalStream) {
  auto parent = client_->Open(Bounded(), "diagnostic");
  ASSERT_TRUE(parent) << parent.error().Message();
  ASSERT_TRUE(session::DiagnosticCapabilities(*parent->Secure));
  auto mux =
      yamux::Session::ClientSharing(parent->Secure, session::MultiplexAdminConfig())
          .value();
  auto open = [&]() -> std::unique_ptr<session::Connection> {
    auto stream =
        session::LogicalConnection(mux->Open(Bounded()).value(), parent->Secure, parent->Info);
    auto info =
        session::OpenAuthenticatedClient(Bounded(), *stream, "file", parent->Local.Data.Local,
                                         parent->Local.Secrets, parent->Pairing.Peer);
    EXPECT_TRUE(info) << info.error().Message();
    return stream;
  };
  for (size_t size : {size_t{0}, size_t{1}, size_t{1} << 20, size_t{3} * 1048576 + 1}) {
    SCOPED_TRACE(size);
    const base::Bytes data = Pattern(size, 11);
    Write(Path("local/l"), data);
    auto up_stream = open();
    auto up = filetransfer::UploadFile(Bounded(), *up_stream, Path("local/l"), "req-up", "",
                                       Remote("l"), true, {}, nullptr);
    ASSERT_TRUE(up) << up.error().Message();
    base::IgnoreError(up_stream->Close());
    auto down_stream = open();
    auto down = filetransfer::DownloadFile(Bounded(), *down_stream, 0, "req-down", "", Remote("l"),
                                           Path("back/l"), nullptr);
    ASSERT_TRUE(down) << down.error().Message();
    base::IgnoreError(down_stream->Close());
    EXPECT_EQ(ReadBack(Remote("l")), data);
    EXPECT_EQ(ReadBack(Path("back/l")), data);
  }
  base::IgnoreError(mux->Close());
  base::IgnoreError(parent->Close());
}

TEST_F(FilesE2ETest, RemoteFileOperationsWithTheirRecords) {
  const size_t from = AuditRecords().size();
  auto mk = client_->MakeRemoteDirectory(Bounded(), Remote("docs"));
  ASSERT_TRUE(mk) << mk.error().Message();
  EXPECT_EQ(mk->RequestID.size(), 32u);
  // An empty directory lists without the entries key.
  auto empty = client_->ListRemote(Bounded(), Remote("docs") + "/");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(base::ToJSON(*empty), base::Sprintf(R"({"session_id":"%s","request_id":"%s"})",
                                                empty->SessionID, empty->RequestID));
  Write(Path("local/a"), base::ToBytes("alpha"));
  ASSERT_TRUE(client_->Upload(Bounded(), Path("local/a"), Remote("docs/a"), false, nullptr));
  ASSERT_TRUE(client_->MakeRemoteDirectory(Bounded(), Remote("docs/sub")));
  auto list = client_->ListRemote(Bounded(), Remote("docs"));
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->Entries.size(), 2u);
  EXPECT_EQ(list->Entries[0].Name, "a");
  EXPECT_EQ(list->Entries[0].Kind, "file");
  EXPECT_EQ(list->Entries[0].Size, 5);
  EXPECT_EQ(list->Entries[0].SHA256, "");
  EXPECT_EQ(list->Entries[1].Name, "sub");
  EXPECT_EQ(list->Entries[1].Kind, "directory");

  auto plain = client_->StatRemote(Bounded(), Remote("docs/a"), false);
  ASSERT_TRUE(plain) << plain.error().Message();
  ASSERT_TRUE(plain->Entry);
  EXPECT_EQ(base::ToJSON(*plain->Entry).find("sha256"), std::string::npos);
  auto hashed = client_->StatRemote(Bounded(), Remote("docs/a"), true);
  ASSERT_TRUE(hashed) << hashed.error().Message();
  EXPECT_EQ(hashed->Entry->SHA256, HexSha(base::ToBytes("alpha")));

  auto clash = client_->RenameRemote(Bounded(), Remote("docs/a"), Remote("docs/sub"), false);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().Message(), "rename failed: exists");
  ASSERT_TRUE(client_->RenameRemote(Bounded(), Remote("docs/a"), Remote("docs/b"), false));
  EXPECT_EQ(ReadBack(Remote("docs/b")), base::ToBytes("alpha"));
  ASSERT_TRUE(client_->RemoveRemote(Bounded(), Remote("docs/b")));
  EXPECT_FALSE(std::filesystem::exists(Remote("docs/b")));
  auto gone = client_->StatRemote(Bounded(), Remote("docs/b"), false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "stat failed: not-found");
  ExpectRecords(from, {{"file-mkdir", "completed", "", 0},
                       {"file-list", "completed", "", 0},
                       {"file-upload", "completed", "", 5},
                       {"file-mkdir", "completed", "", 0},
                       {"file-list", "completed", "", 0},
                       {"file-stat", "completed", "", 0},
                       {"file-stat", "completed", "", 0},
                       {"file-rename", "failed", "operation-failed", 0},
                       {"file-rename", "completed", "", 0},
                       {"file-remove", "completed", "", 0},
                       {"file-stat", "failed", "operation-failed", 0}});
}

TEST_F(FilesE2ETest, CancelDropsTheDevicesPartialUpload) {
  const base::Bytes data = Pattern(2 << 20);
  Write(Path("local/big"), data);
  device_->SetFaults({.close_at = FileStep::kData, .fault_at = 1 << 20});
  ASSERT_FALSE(client_->Upload(Bounded(), Path("local/big"), Remote("big"), false, nullptr));
  device_->SetFaults({});
  const std::string id = device_->Requests().back().transfer_id;
  ASSERT_TRUE(std::filesystem::exists(Path("device/partial/" + id)));
  const size_t from = AuditRecords().size();
  auto c = client_->CancelTransfer(Bounded(), Remote("big"), id);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Bytes, 0);
  EXPECT_EQ(base::ToJSON(*c), base::Sprintf(R"({"session_id":"%s","request_id":"%s","bytes":0})",
                                            c->SessionID, c->RequestID));
  EXPECT_FALSE(std::filesystem::exists(Path("device/partial/" + id)));
  auto again = client_->CancelTransfer(Bounded(), Remote("big"), id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "cancel failed: not-found");
  ExpectRecords(
      from, {{"file-cancel", "canceled", "", 0}, {"file-cancel", "failed", "transfer-failed", 0}});
}

TEST_F(FilesE2ETest, RefusalsCarryTheirMessagesAndRecords) {
  const base::Bytes data = Pattern(5000);
  Write(Path("local/five"), data);
  Write(Remote("present"), data);
  ASSERT_TRUE(base::MkdirAllPrivate(Path("local/dir")));
  // A sparse file one byte over the limit.
  {
    base::UniqueFd fd(::open(Path("local/huge").c_str(), O_CREAT | O_WRONLY, 0600));
    ASSERT_EQ(::ftruncate(fd.Get(), filetransfer::kMaxFileSize + 1), 0);
  }
  const base::Bytes stale(32, 9);
  struct Case {
    std::string name;
    std::function<base::Status()> call;
    std::string want;
    std::string type;    // empty: refused before any stream or record
    std::string reason;  // of the final record
    testing::DeviceFileFaults faults{};
  };
  auto st = [](auto r) -> base::Status {
    if (r) return base::Ok();
    return r.error();
  };
  const std::vector<Case> cases = {
      {"no expected hash",
       [&] {
         return st(
             client_->UploadIfUnchanged(Bounded(), Path("local/five"), Remote("x"), {}, nullptr));
       },
       "expected remote hash is required", "", ""},
      {"zero limit",
       [&] {
         return st(
             client_->DownloadBounded(Bounded(), Remote("present"), Path("back/p"), 0, nullptr));
       },
       "positive download limit required", "", ""},
      {"outside the roots",
       [&] {
         return st(client_->Upload(Bounded(), Path("local/five"), Path("local/x"), false, nullptr));
       },
       "upload rejected: path-not-allowed", "file-upload", "transfer-failed"},
      {"climbing out",
       [&] {
         return st(client_->Download(Bounded(), root_ + "/../partial/x", Path("back/p"), nullptr));
       },
       "download rejected: path-not-allowed", "file-download", "transfer-failed"},
      {"existing without overwrite",
       [&] {
         return st(
             client_->Upload(Bounded(), Path("local/five"), Remote("present"), false, nullptr));
       },
       "upload rejected: exists", "file-upload", "transfer-failed"},
      {"remote changed",
       [&] {
         return st(client_->UploadIfUnchanged(Bounded(), Path("local/five"), Remote("present"),
                                              stale, nullptr));
       },
       "upload rejected: remote-changed", "file-upload", "transfer-failed"},
      {"over the caller's limit",
       [&] {
         return st(
             client_->DownloadBounded(Bounded(), Remote("present"), Path("back/p"), 4999, nullptr));
       },
       "download exceeds caller byte limit", "file-download", "transfer-failed"},
      {"source is a directory",
       [&] {
         return st(client_->Upload(Bounded(), Path("local/dir"), Remote("x"), false, nullptr));
       },
       "upload source must be a regular file", "file-upload", "transfer-failed"},
      {"source over 100 MiB",
       [&] {
         return st(client_->Upload(Bounded(), Path("local/huge"), Remote("x"), false, nullptr));
       },
       "upload exceeds 100 MiB limit", "file-upload", "transfer-failed"},
      {"missing remote file",
       [&] { return st(client_->Download(Bounded(), Remote("absent"), Path("back/p"), nullptr)); },
       "download rejected: not-found", "file-download", "transfer-failed"},
      {"listing a file", [&] { return st(client_->ListRemote(Bounded(), Remote("present"))); },
       "list failed: not-a-directory", "file-list", "operation-failed"},
      {"removing a root", [&] { return st(client_->RemoveRemote(Bounded(), root_)); },
       "remove failed: path-not-allowed", "file-remove", "operation-failed"},
      {"another result version",
       [&] { return st(client_->MakeRemoteDirectory(Bounded(), Remote("v2"))); },
       "mkdir failed: ",
       "file-mkdir",
       "operation-failed",
       {.result_version = 2}},
      {"oversized listing",
       [&] { return st(client_->ListRemote(Bounded(), root_)); },
       "invalid protocol frame size 70000",
       "file-list",
       "operation-failed",
       {.oversized_listing = true}},
      {"wrong download offset",
       [&] { return st(client_->Download(Bounded(), Remote("present"), Path("back/p"), nullptr)); },
       "invalid download metadata",
       "file-download",
       "transfer-failed",
       {.resume_offset = 7}},
      {"wrong upload offset",
       [&] {
         return st(client_->Upload(Bounded(), Path("local/five"), Remote("y"), false, nullptr));
       },
       "invalid upload resume offset",
       "file-upload",
       "transfer-failed",
       {.resume_offset = 5001}},
      {"bad acknowledgement",
       [&] {
         return st(client_->Upload(Bounded(), Path("local/five"), Remote("y"), false, nullptr));
       },
       "invalid upload progress acknowledgement",
       "file-upload",
       "transfer-failed",
       {.bad_ack = true}},
      {"device closes mid-stream",
       [&] { return st(client_->Download(Bounded(), Remote("present"), Path("back/p"), nullptr)); },
       "read frame header: EOF",
       "file-download",
       "transfer-failed",
       {.close_at = FileStep::kData, .fault_at = 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_->SetFaults(c.faults);
    const size_t records = AuditRecords().size();
    const size_t upgrades = AdminUpgrades();
    auto got = c.call();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
    if (c.type.empty()) {
      EXPECT_EQ(AuditRecords().size(), records);
      EXPECT_EQ(AdminUpgrades(), upgrades);
    } else {
      ExpectRecords(records, {{c.type, "failed", c.reason, 0}});
    }
    EXPECT_FALSE(std::filesystem::exists(Path("back/p")));
  }
  device_->SetFaults({});
  EXPECT_EQ(ReadBack(Remote("present")), data);
}

TEST_F(FilesE2ETest, NothingReachesTheDeviceWhenTheStartedRecordFails) {
  Write(Path("local/a"), base::ToBytes("alpha"));
  ASSERT_TRUE(client_->MakeRemoteDirectory(Bounded(), Remote("d")));
  const size_t seen = device_->Requests().size();
  const size_t records = AuditRecords().size();
  // A log with group bits is refused, so its "started" record cannot be written.
  ASSERT_EQ(::chmod(admincore::auditLogPath(*client_).c_str(), 0644), 0);
  auto up = client_->Upload(Bounded(), Path("local/a"), Remote("a"), false, nullptr);
  ASSERT_FALSE(up);
  auto list = client_->ListRemote(Bounded(), Remote("d"));
  ASSERT_FALSE(list);
  EXPECT_EQ(device_->Requests().size(), seen);
  EXPECT_FALSE(std::filesystem::exists(Remote("a")));
  ASSERT_EQ(::chmod(admincore::auditLogPath(*client_).c_str(), 0600), 0);
  EXPECT_EQ(AuditRecords().size(), records);
}

TEST_F(FilesE2ETest, AHashMismatchLeavesTheDestinationAndTheRetryStartsClean) {
  const base::Bytes data = Pattern(700000);
  Write(Remote("file"), data);
  Write(Path("local/dest"), base::ToBytes("before"));
  device_->SetFaults({.wrong_hash = true});
  auto bad = client_->Download(Bounded(), Remote("file"), Path("local/dest"), nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "download whole-file hash mismatch");
  EXPECT_EQ(ReadBack(Path("local/dest")), base::ToBytes("before"));
  EXPECT_FALSE(std::filesystem::exists(Path("local/dest.quarrix-part")));
  device_->SetFaults({});
  auto good = client_->Download(Bounded(), Remote("file"), Path("local/dest"), nullptr);
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(device_->Requests().back().offset, 0);
  EXPECT_EQ(ReadBack(Path("local/dest")), data);
}

TEST_F(FilesE2ETest, InterruptedTransfersResumeToTheRightBytes) {
  const base::Bytes data = Pattern(3 * 1048576 + 5, 3);
  Write(Path("local/src"), data);
  Write(Remote("src"), data);
  // Cut points inside and between chunks and acknowledgement windows.
  for (int64_t cut : {int64_t{1}, int64_t{49152}, int64_t{1048576} + 7, int64_t{3 * 1048576 + 4}}) {
    SCOPED_TRACE(cut);
    std::filesystem::remove(Remote("up"));
    std::filesystem::remove(Path("local/down"));
    device_->SetFaults({.close_at = FileStep::kData, .fault_at = cut});
    ASSERT_FALSE(client_->Upload(Bounded(), Path("local/src"), Remote("up"), false, nullptr));
    ASSERT_FALSE(client_->Download(Bounded(), Remote("src"), Path("local/down"), nullptr));
    EXPECT_FALSE(std::filesystem::exists(Path("local/down")));
    EXPECT_EQ(std::filesystem::file_size(Path("local/down.quarrix-part")),
              static_cast<uintmax_t>(cut));
    device_->SetFaults({});
    auto up = client_->Upload(Bounded(), Path("local/src"), Remote("up"), false, nullptr);
    ASSERT_TRUE(up) << up.error().Message();
    EXPECT_GT(device_->Requests().back().offset, 0);
    auto down = client_->Download(Bounded(), Remote("src"), Path("local/down"), nullptr);
    ASSERT_TRUE(down) << down.error().Message();
    EXPECT_EQ(device_->Requests().back().offset, cut);
    EXPECT_EQ(up->Hash, HexSha(data));
    EXPECT_EQ(down->Hash, HexSha(data));
    EXPECT_EQ(ReadBack(Remote("up")), data);
    EXPECT_EQ(ReadBack(Path("local/down")), data);
  }
}

TEST_F(FilesE2ETest, ASilentDeviceReleasesTheOperationAndItsLock) {
  const base::Bytes data = Pattern(2 << 20);
  Write(Path("local/src"), data);
  Write(Remote("src"), data);
  ASSERT_TRUE(base::MkdirAllPrivate(Remote("d")));
  struct Case {
    std::string name;
    testing::DeviceFileFaults faults;
    std::function<base::Status(const base::Context&)> call;
    std::string type, reason;
  };
  auto st = [](auto r) -> base::Status {
    if (r) return base::Ok();
    return r.error();
  };
  const std::vector<Case> cases = {
      {"upload mid-transfer",
       {.stall_at = FileStep::kData, .fault_at = 1 << 20},
       [&](const base::Context& ctx) {
         return st(client_->Upload(ctx, Path("local/src"), Remote("up"), true, nullptr));
       },
       "file-upload",
       "transfer-failed"},
      {"download mid-transfer",
       {.stall_at = FileStep::kData, .fault_at = 500000},
       [&](const base::Context& ctx) {
         return st(client_->Download(ctx, Remote("src"), Path("local/down"), nullptr));
       },
       "file-download",
       "transfer-failed"},
      {"download before its answer",
       {.stall_at = FileStep::kRequest},
       [&](const base::Context& ctx) {
         return st(client_->Download(ctx, Remote("src"), Path("local/down"), nullptr));
       },
       "file-download",
       "transfer-failed"},
      {"listing",
       {.stall_at = FileStep::kResult},
       [&](const base::Context& ctx) { return st(client_->ListRemote(ctx, Remote("d"))); },
       "file-list",
       "operation-failed"},
      {"stat",
       {.stall_at = FileStep::kResult},
       [&](const base::Context& ctx) { return st(client_->StatRemote(ctx, Remote("src"), true)); },
       "file-stat",
       "operation-failed"},
      {"mkdir",
       {.stall_at = FileStep::kResult},
       [&](const base::Context& ctx) { return st(client_->MakeRemoteDirectory(ctx, Remote("e"))); },
       "file-mkdir",
       "operation-failed"},
      {"remove",
       {.stall_at = FileStep::kResult},
       [&](const base::Context& ctx) { return st(client_->RemoveRemote(ctx, Remote("d"))); },
       "file-remove",
       "operation-failed"},
      {"rename",
       {.stall_at = FileStep::kResult},
       [&](const base::Context& ctx) {
         return st(client_->RenameRemote(ctx, Remote("d"), Remote("f"), false));
       },
       "file-rename",
       "operation-failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_->SetFaults(c.faults);
    const size_t records = AuditRecords().size();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1500ms);
    const auto started = base::MonoClock::now();
    auto got = c.call(ctx);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), base::ErrContextDeadline)) << got.error().Message();
    EXPECT_LT(base::MonoClock::now() - started, 15s);
    ExpectRecords(records, {{c.type, "failed", c.reason, 0}});
    // The device saw the stream end and let go of the path.
    EXPECT_TRUE(device_->WaitIdle(10s));
  }
  // A caller's cancellation ends a stalled operation the same way, once the
  // device holds the request.
  device_->SetFaults({.stall_at = FileStep::kResult});
  const size_t seen = device_->Requests().size();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceler([&, c = cancel] {
    (void)quarrix::testing::Eventually([&] { return device_->Requests().size() != seen; }, 20s);
    c();
  });
  auto got = client_->ListRemote(ctx, Remote("d"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Message();
}

// A console killed at a point the test fixes never changes the destination,
// and the next attempt resumes from what it left to the right bytes. The
// device stops answering once it sent the trial's bytes; the console is
// killed once its staging file holds exactly them.
TEST_F(FilesE2ETest, AKilledDownloadNeverChangesTheDestinationAndResumes) {
  constexpr int64_t kSize = 1300000;  // crosses the first acknowledgement window
  constexpr int kTrials = 200;
  constexpr int kWorkers = kCrashWorkers;
  const char* seed_env = std::getenv("QUARRIX_CRASH_SEED");
  const uint32_t seed = seed_env ? static_cast<uint32_t>(std::stoul(seed_env)) : 20261216u;
  std::printf("kill points from seed %u (QUARRIX_CRASH_SEED)\n", seed);
  std::mt19937 gen(seed);
  std::vector<int64_t> points = {0,       1,       49151,     49152, 49153,    1048575,
                                 1048576, 1048577, kSize - 1, kSize, kSize / 2};
  std::uniform_int_distribution<int64_t> any(0, kSize);
  while (points.size() < kTrials) points.push_back(any(gen));

  const base::Bytes data = Pattern(kSize, 42);
  const base::Bytes old = base::ToBytes("the destination as it was");
  for (int w = 0; w < kWorkers; w++) {
    Write(Remote("crash" + std::to_string(w)), data);
    ASSERT_TRUE(base::MkdirAllPrivate(Path("crash/" + std::to_string(w))));
  }
  const auto started = base::MonoClock::now();
  // Every trial is required and each is bounded by its own steps (the
  // child's own deadline, the resumed download's); no budget for the whole
  // run, whose length follows the machine's load (a trial took 5-10 s with
  // four running side by side on an eight-core machine at load 100).
  std::atomic<int> done{0};
  std::vector<std::unique_ptr<testing::Agent>> agents;
  std::vector<Client> clients;
  for (int w = 0; w < kWorkers; w++) {
    agents.push_back(AgentOn(CrashRoute(w)));
    Config c = config_;
    c.Route = CrashRoute(w);
    clients.push_back(admincore::New(c).value());
  }
  auto worker = [&](int w) {
    const Client& client = clients[static_cast<size_t>(w)];
    const std::string route = CrashRoute(w);
    const std::string remote = Remote("crash" + std::to_string(w));
    const std::string dest = Path("crash/" + std::to_string(w) + "/dest");
    const std::string staging = dest + ".quarrix-part";
    for (size_t i = static_cast<size_t>(w); i < points.size(); i += kWorkers) {
      const int64_t n = points[i];
      SCOPED_TRACE(base::Sprintf("trial %d: kill after %d bytes", i, n));
      Write(dest, old);
      std::filesystem::remove(staging);
      device_->SetPathFaults(
          remote, n == kSize
                      ? testing::DeviceFileFaults{.stall_at = FileStep::kResult}
                      : testing::DeviceFileFaults{.stall_at = FileStep::kData, .fault_at = n});
      const std::vector<std::string> args = {QUARRIX_FILES_CHILD,
                                             "download",
                                             config_.StatePath,
                                             config_.KeyDir,
                                             config_.RelayURL,
                                             route,
                                             config_.TokenFile,
                                             config_.RelayCA,
                                             remote,
                                             dest};
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      const std::string log = dest + ".log";
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      pid_t pid = -1;
      const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&fa);
      ASSERT_EQ(rc, 0);
      // The console holds exactly the trial's bytes, and waits for more; a
      // child that fails exits, and one that hangs ends with its deadline.
      bool reached = false;
      const auto until = base::MonoClock::now() + kChildDeadline;
      while (base::MonoClock::now() < until) {
        std::error_code ec;
        if (std::filesystem::file_size(staging, ec) == static_cast<uintmax_t>(n) && !ec) {
          reached = true;
          break;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
          pid = -1;
          break;
        }
        std::this_thread::sleep_for(1ms);
      }
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      ASSERT_TRUE(reached) << "the console never held the trial's bytes: "
                           << std::string(base::AsString(ReadBack(log)));
      EXPECT_EQ(ReadBack(dest), old);
      device_->SetPathFaults(remote, {});
      auto r = client.Download(Bounded(), remote, dest, nullptr);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(ReadBack(dest), data);
      EXPECT_FALSE(std::filesystem::exists(staging));
      done++;
    }
  };
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; w++) workers.emplace_back(worker, w);
  }
  EXPECT_EQ(done.load(), kTrials);
  std::printf("%d kill trials in %lld ms\n", done.load(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         base::MonoClock::now() - started)
                                         .count()));
}

TEST(NativeOwnerFilePathTest, OnlyTheSystemAccountsDriveRootsLoseTheirSlash) {
  const base::Context sys =
      admincore::WithOwnerAccount(base::Context::Background(), "NT AUTHORITY\\SYSTEM");
  const base::Context other = admincore::WithOwnerAccount(base::Context::Background(), "alice");
  EXPECT_EQ(admincore::nativeOwnerFilePath(sys, "/C:/"), "/C:");
  EXPECT_EQ(admincore::nativeOwnerFilePath(sys, "/C:/Windows"), "/C:/Windows");
  EXPECT_EQ(admincore::nativeOwnerFilePath(sys, "/C:"), "/C:");
  EXPECT_EQ(admincore::nativeOwnerFilePath(other, "/C:/"), "/C:/");
  EXPECT_EQ(admincore::nativeOwnerFilePath(base::Context::Background(), "/C:/"), "/C:/");
}

TEST(SshdTest, ScpCopiesBothWaysWithOnlyItsOwnKeys) {
  auto sshd = testing::Sshd::Start();
  if (!sshd && base::Is(sshd.error(), testing::ErrNoSshd)) GTEST_SKIP() << "no sshd";
  ASSERT_TRUE(sshd) << sshd.error().Message();
  state::testing::TempDir dir;
  const base::Bytes data = base::RandomBytes(300000).value();
  ASSERT_TRUE(base::WriteFileAtomic(dir.Path() + "/a", data));
  ASSERT_TRUE((*sshd)->ScpUpload(dir.Path() + "/a", dir.Path() + "/b"));
  ASSERT_TRUE((*sshd)->ScpDownload(dir.Path() + "/b", dir.Path() + "/c"));
  auto back =
      base::ReadFileLimited(dir.Path() + "/c", {.limit = 1 << 20, .require_private = false});
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, data);
  // A path that does not exist fails, with the reason in the error.
  EXPECT_FALSE((*sshd)->ScpDownload(dir.Path() + "/missing", dir.Path() + "/d"));
}

}  // namespace
}  // namespace quarrix
