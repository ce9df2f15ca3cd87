#include "internal/state/state.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace quarrix::state {

base::Status validate(const Data& data);  // validate.cpp

namespace {

constexpr std::string_view kTempPrefix = ".state-";

// One value decoded into Data; anything but blanks after it is trailing
// data, told apart from a value that does not decode.
base::Result<Data> Decode(std::string_view text) {
  base::JsonTokenizer tok(text);
  auto first = tok.Next();
  if (!first) return base::Errorf("decode state: %w", first.error());
  auto value = base::ParseJSONValue(tok, std::move(*first));
  if (!value) return base::Errorf("decode state: %w", value.error());
  const bool trailing = !tok.ExpectEnd();
  Data data;
  // With trailing data, decode just the first value, re-encoded as is.
  auto st = trailing ? base::FromJSON(base::EncodeJSON(*value), data) : base::FromJSON(text, data);
  if (!st) return base::Errorf("decode state: %w", st.error());
  if (trailing) return base::Error("state contains trailing data");
  return data;
}

// The last state decoded per path with the bytes it came from. Every
// device stream loads the state, and the same bytes always decode and
// validate to the same data.
constexpr size_t kMaxDecodedStates = 16;

struct decodedState {
  std::string raw;
  Data data;
};

struct decodedStates {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const decodedState>, std::less<>> byPath;
};

decodedStates& Decoded() {
  static decodedStates* d = new decodedStates();  // lives for the process
  return *d;
}

std::shared_ptr<const decodedState> RecallDecoded(std::string_view path, std::string_view raw) {
  decodedStates& d = Decoded();
  std::lock_guard lk(d.mu);
  auto it = d.byPath.find(path);
  if (it == d.byPath.end() || it->second->raw != raw) return nullptr;
  return it->second;
}

void RememberDecoded(const std::string& path, std::string raw, const Data& data) {
  auto entry = std::make_shared<const decodedState>(decodedState{std::move(raw), data});
  decodedStates& d = Decoded();
  std::lock_guard lk(d.mu);
  if (d.byPath.size() >= kMaxDecodedStates && !d.byPath.contains(path)) d.byPath.clear();
  d.byPath[path] = std::move(entry);
}

}  // namespace

base::Result<Data> Store::Load() const {
  auto raw = base::ReadFileLimited(Path, {.limit = kMaxStateSize, .allow_symlink = true});
  if (!raw) {
    if (base::Is(raw.error(), base::ErrNotExist)) return base::ErrNotExist;
    if (base::Is(raw.error(), base::ErrTooLarge)) return base::Error("state file exceeds 1 MiB");
    return base::Errorf("read state: %w", raw.error());
  }
  const std::string_view text = base::AsString(*raw);
  if (auto known = RecallDecoded(Path, text)) return known->data;
  Data data = TRY(Decode(text));
  if (data.SchemaVersion == 1) data.SchemaVersion = kSchemaVersion;
  TRY(validate(data));
  RememberDecoded(Path, std::string(text), data);
  return data;
}

base::Status Store::Save(const Data& in) const {
  if (Path.empty()) return base::Error("invalid state path or data");
  const Data& data = in;
  TRY(validate(data));
  std::string text = base::ToJSONIndent(data, "", "  ");
  // A file that Load would refuse must never replace one that it reads.
  if (text.size() > kMaxStateSize) {
    return base::Errorf("encode state: %w", base::Error("state file exceeds 1 MiB"));
  }

  const std::string dir = base::DirName(Path);
  if (auto st = base::MkdirAllPrivate(dir); !st) {
    return base::Errorf("create state directory: %w", st.error());
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return base::Errorf("protect state directory: %w", base::PathError("chmod", dir, errno));
  }
  auto st = base::WriteFileAtomic(Path, base::AsBytes(text),
                                  {.mode = 0600, .sync_dir = true, .temp_prefix = kTempPrefix});
  if (st) return base::Ok();
  const base::Error& err = st.error();
  if (base::Is(err, base::ErrStepCreateTemp)) {
    return base::Errorf("create state transaction: %w", err);
  }
  // The rename is durable only once the directory is flushed.
  if (base::Is(err, base::ErrStepSyncDir) && !base::Is(err, base::ErrStepOpen)) {
    return base::Errorf("sync state directory: %w", err);
  }
  return err;
}

base::Result<StateLock> Store::Lock() const {
  if (Path.empty()) return base::Error("invalid state path or data");
  TRY(base::MkdirAllPrivate(base::DirName(Path)));
  auto lock = base::LockFile::Acquire(Path + ".lock");
  if (!lock) return base::Errorf("lock state: %w", lock.error());
  return std::move(*lock);
}

}  // namespace quarrix::state
