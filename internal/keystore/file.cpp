#include "internal/keystore/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.h"

namespace quarrix::keystore {

namespace {

constexpr std::string_view kSuffix = ".private.cbor";
constexpr std::string_view kTempPrefix = ".secret-";

bool HasGroupOther(const struct stat& st) { return (st.st_mode & 077) != 0; }

// The temporary file of a Put: closed and unlinked however Put ends.
class TempSecret {
 public:
  explicit TempSecret(base::TempFile t) : fd_(t.fd), path_(std::move(t.path)) {}
  TempSecret(const TempSecret&) = delete;
  TempSecret& operator=(const TempSecret&) = delete;
  ~TempSecret() {
    Close();
    ::unlink(path_.c_str());
  }
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  int Close() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    // Linux has released the descriptor even when close reports EINTR.
    return rc != 0 && errno != EINTR ? errno : 0;
  }

 private:
  int fd_;
  std::string path_;
};

base::Status ProtectDir(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return base::PathError("lstat", dir, errno);
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return base::Error("key store directory must not be linked");
  }
  if (::chmod(dir.c_str(), 0700) != 0) return base::PathError("chmod", dir, errno);
  return base::Ok();
}

base::Status CheckDir(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return base::PathError("lstat", dir, errno);
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || HasGroupOther(st)) {
    return base::Error("key store requires private directory");
  }
  return base::Ok();
}

base::Status SyncDirectory(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return base::PathError("open", dir, errno);
  while (::fsync(fd.Get()) != 0) {
    if (errno != EINTR) return base::PathError("sync", dir, errno);
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> FileStore::path(std::string_view ref) const {
  TRY(ValidateRef(ref));
  if (dir_.empty()) return base::Error("empty key store directory");
  return base::JoinPath(dir_, std::string(ref) + std::string(kSuffix));
}

base::Status FileStore::Put(std::string_view ref, base::ByteView value) {
  const std::string final_path = TRY(path(ref));
  if (value.empty() || value.size() > kMaxSecretSize) return base::Error("invalid secret size");
  if (auto st = base::MkdirAllPrivate(dir_); !st)
    return base::Errorf("create key store: %w", st.error());
  if (auto st = ProtectDir(dir_); !st) {
    return base::Errorf("protect key store directory: %w", st.error());
  }

  auto created = base::CreateTempExclusive(dir_, kTempPrefix);
  if (!created) return base::Errorf("create temporary secret: %w", created.error());
  TempSecret temp(std::move(*created));
  if (::fchmod(temp.Fd(), 0600) != 0) {
    return base::Errorf("protect temporary secret: %w",
                        base::PathError("chmod", temp.Path(), errno));
  }
  if (auto st = base::WriteFd(temp.Fd(), value); !st) {
    return base::Errorf("write secret: %w", base::Wrap(st.error(), "write " + temp.Path()));
  }
  while (::fsync(temp.Fd()) != 0) {
    if (errno != EINTR) {
      return base::Errorf("sync secret: %w", base::PathError("sync", temp.Path(), errno));
    }
  }
  if (int e = temp.Close(); e != 0) {
    return base::Errorf("close secret: %w", base::PathError("close", temp.Path(), e));
  }

  // link() never replaces an existing name, which makes the store write-once.
  while (::link(temp.Path().c_str(), final_path.c_str()) != 0) {
    if (errno != EINTR) {
      return base::Errorf("commit secret: %w",
                          base::PathError("link", temp.Path() + " " + final_path, errno));
    }
  }
  if (::unlink(temp.Path().c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("commit secret: %w", base::PathError("remove", temp.Path(), errno));
  }
  if (auto st = SyncDirectory(dir_); !st) return base::Errorf("commit secret: %w", st.error());
  return base::Ok();
}

base::Result<base::Bytes> FileStore::Get(std::string_view ref) {
  const std::string p = TRY(path(ref));
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return ErrSecretNotFound;
    return base::Errorf("stat secret: %w", base::PathError("lstat", p, errno));
  }
  if (!S_ISREG(st.st_mode)) return base::Error("stored secret must be a regular file");

  // The second check runs on the opened file, so the file read is the file
  // checked even if the name is swapped meanwhile.
  auto protection = [&](const base::Error& cause) {
    return base::Errorf("secret %q protection: %w", ref, cause);
  };
  base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) return protection(base::PathError("open", p, errno));
  if (::fstat(fd.Get(), &st) != 0) return protection(base::PathError("stat", p, errno));
  if (!S_ISREG(st.st_mode) || HasGroupOther(st)) {
    return protection(base::Error("secret requires private regular file permissions"));
  }
  if (auto ok = CheckDir(dir_); !ok) {
    return base::Errorf("key store directory protection: %w", ok.error());
  }

  base::Bytes out(kMaxSecretSize + 1);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.Get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("read secret: %w", base::PathError("read", p, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0 || got > kMaxSecretSize) {
    base::Cleanse(out);
    return base::Error("stored secret has invalid size");
  }
  out.resize(got);
  return out;
}

base::Status FileStore::Delete(std::string_view ref) {
  const std::string p = TRY(path(ref));
  if (::unlink(p.c_str()) != 0) {
    if (errno == ENOENT) return ErrSecretNotFound;
    return base::PathError("remove", p, errno);
  }
  return base::Ok();
}

}  // namespace quarrix::keystore
