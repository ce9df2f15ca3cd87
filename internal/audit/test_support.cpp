/*
 * Lets the audit tests work from outside the log code: a scratch directory, a scripted secret
 * store, plain file access and hand-built log artifacts. SignedHead turns a seed, such as the one
 * from TestSeed, into a signed JSON head with whatever counts and hash a test wants. The helpers
 * share no state, and files made under a TempDir go when it is destroyed.
 */
#include "internal/audit/test_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/encoding.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::audit::testing {

// Memory-backed when the machine has it: the tests append thousands of
// entries with several fsyncs each, and check logic, not the disk (the
// benchmark measures the disk).
TempDir::TempDir() {
  std::filesystem::path base = std::filesystem::temp_directory_path();
  if (::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
  // mkdtemp writes the chosen name over the six X in place, so it needs a writable buffer.
  std::string tmpl = (base / "audit-test-XXXXXX").string();
  path_ = ::mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports failure without throwing, which a destructor must not do; a failed
  // cleanup is ignored.
  std::filesystem::remove_all(path_, ec);
}

base::Status MemStore::Delete(std::string_view ref) {
  auto it = values.find(ref);
  if (it == values.end()) return keystore::ErrSecretNotFound;
  values.erase(it);
  return base::Ok();
}

base::Result<base::SecretBytes> MemStore::Get(std::string_view ref) {
  // Counted before the scripted error and the lookup, so failed reads count too.
  gets++;
  if (get_error) return *get_error;
  auto it = values.find(ref);
  if (it == values.end()) return keystore::ErrSecretNotFound;
  return base::SecretBytes(it->second);
}

base::Status MemStore::Put(std::string_view ref, base::ByteView value) {
  if (racing_value) {
    // Overwrites what was there and returns the same error as a plain duplicate. racing_value
    // stays set, so later calls lose the race as well.
    values[std::string(ref)] = *racing_value;
    return base::Error("secret already exists");
  }
  if (values.contains(ref)) return base::Error("secret already exists");
  values[std::string(ref)] = base::Bytes(value.begin(), value.end());
  return base::Ok();
}

Event TestEvent(std::string resource) {
  Event e;
  e.Type = "file-upload";
  e.ActorSubject = "admin-subject";
  e.ActorInstance = "admin-instance";
  e.AgentSubject = "agent-subject";
  e.AgentInstance = "0123456789abcdef0123456789abcdef";
  e.Result = "completed";
  e.Resource = std::move(resource);
  return e;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view data, int mode) {
  {
    // The inner block closes the stream, and so flushes it, before chmod sets the exact mode
    // regardless of the umask.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  // A last line without a line feed is still returned, so "a\nb" and "a\nb\n" both give two lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  std::string data;
  for (const auto& l : lines) data += l + "\n";
  WriteFile(path, data);
}

uint32_t ModeOf(const std::string& path) {
  struct stat st;
  // lstat looks at a symbolic link itself, not its target. A missing file gives 0, the same as a
  // file with no permission bits.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Segment(const std::string& log, uint64_t n) {
  char buf[32];
  // Twenty digits hold the largest uint64_t, so names sort in numeric order: 3 ends in
  // 00000000000000000003.
  std::snprintf(buf, sizeof buf, "%020llu", static_cast<unsigned long long>(n));
  return log + ".segment-" + buf;
}

base::Bytes TestSeed(uint8_t fill) { return base::Bytes(32, fill); }

std::string SignedHead(base::ByteView seed, uint64_t segments, uint64_t sequence,
                       const std::string& hash) {
  // Left without its closing brace: the signed message ends it with "}", the returned text with
  // the signature field.
  std::string body = "{\"version\":1,\"segments\":" + std::to_string(segments) +
                     ",\"sequence\":" + std::to_string(sequence) + ",\"hash\":\"" + hash + "\"";
  std::string msg("Quarrix audit rotation v1", 25);
  msg.push_back('\0');
  msg += body + "}";
  auto key = tls::cryptoutil::Ed25519FromSeed(seed);
  auto sig = tls::cryptoutil::Ed25519Sign(key->get(), base::AsBytes(msg));
  return body + ",\"signature\":\"" + base::Base64RawEncode(*sig) + "\"}";
}

}  // namespace quarrix::audit::testing
