#include "internal/state/state.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

int FsyncRetry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

base::Result<Data> Store::Load() const {
  auto raw = base::ReadFileLimited(Path, {.limit = kMaxStateSize, .allow_symlink = true});
  if (!raw) {
    if (base::Is(raw.error(), base::ErrNotExist)) return base::ErrNotExist;
    if (base::Is(raw.error(), base::ErrTooLarge)) return base::Error("state file exceeds 1 MiB");
    return base::Errorf("read state: %w", raw.error());
  }
  Data data = TRY(Decode(base::AsString(*raw)));
  if (data.SchemaVersion == 1) data.SchemaVersion = kSchemaVersion;
  TRY(validate(data));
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
  auto created = base::CreateTempExclusive(dir, kTempPrefix);
  if (!created) return base::Errorf("create state transaction: %w", created.error());
  base::UniqueFd fd(created->fd);
  std::string temp = std::move(created->path);
  auto fail = [&](base::Error err) -> base::Status {
    fd = base::UniqueFd();
    ::unlink(temp.c_str());
    return err;
  };
  if (::fchmod(fd.Get(), 0600) != 0) return fail(base::PathError("chmod", temp, errno));
  if (auto st = base::WriteFd(fd.Get(), base::AsBytes(text)); !st) {
    return fail(base::Wrap(st.error(), "write " + temp));
  }
  if (int e = FsyncRetry(fd.Get()); e != 0) return fail(base::PathError("sync", temp, e));
  if (::close(fd.Release()) != 0 && errno != EINTR) {
    return fail(base::PathError("close", temp, errno));
  }
  if (::rename(temp.c_str(), Path.c_str()) != 0) {
    return fail(base::PathError("rename", temp + " " + Path, errno));
  }

  // The rename is durable only once the directory is flushed.
  base::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.Valid()) return base::PathError("open", dir, errno);
  if (int e = FsyncRetry(dfd.Get()); e != 0) {
    return base::Errorf("sync state directory: %w", base::PathError("sync", dir, e));
  }
  return base::Ok();
}

base::Result<StateLock> Store::Lock() const {
  if (Path.empty()) return base::Error("invalid state path or data");
  TRY(base::MkdirAllPrivate(base::DirName(Path)));
  const std::string lock_path = Path + ".lock";
  base::UniqueFd fd(
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!fd.Valid()) return base::Errorf("lock state: %w", base::PathError("open", lock_path, errno));
  while (::flock(fd.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return base::Errorf("lock state: %w", base::PathError("flock", lock_path, errno));
    }
  }
  return StateLock(std::move(fd));
}

}  // namespace quarrix::state
