// Shared pieces of the audit tests: a temporary directory, an in-memory
// secret store, events, and file helpers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/audit/log.h"
#include "internal/keystore/file.h"
#include "internal/keystore/store.h"

namespace quarrix::audit::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A secret store in memory, with scripted answers where a test needs them.
class MemStore final : public keystore::Store {
 public:
  base::Status Delete(std::string_view ref) override;
  base::Result<base::SecretBytes> Get(std::string_view ref) override;
  base::Status Put(std::string_view ref, base::ByteView value) override;

  std::map<std::string, base::Bytes, std::less<>> values;
  // Stored by "someone else" at the moment Put is called; Put then fails.
  std::optional<base::Bytes> racing_value;
  std::optional<base::Error> get_error;
  int gets = 0;
};

Event TestEvent(std::string resource = "/tmp/x");

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view data, int mode = 0600);
std::vector<std::string> ReadLines(const std::string& path);
void WriteLines(const std::string& path, const std::vector<std::string>& lines);
uint32_t ModeOf(const std::string& path);
bool Exists(const std::string& path);
std::string Segment(const std::string& log, uint64_t n);

// A fixed 32-byte seed and the head signature a test can forge with it.
base::Bytes TestSeed(uint8_t fill = 7);
std::string SignedHead(base::ByteView seed, uint64_t segments, uint64_t sequence,
                       const std::string& hash);

}  // namespace quarrix::audit::testing
