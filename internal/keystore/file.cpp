/*
 * Maps a secret reference to one file in a private directory and writes, reads or removes it. Each
 * operation first goes through path, which refuses a bad reference before the disk is touched. Put
 * creates the directory and tightens its mode, then writes a file that never replaces an existing
 * one. Get repairs nothing: it refuses a file or directory that is linked or open to group or
 * others, and reads only after those checks.
 */
#include "internal/keystore/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.h"

namespace quarrix::keystore {

namespace {

// Part of the names on disk; secrets stored under another suffix would no longer be found.
constexpr std::string_view kSuffix = ".private.cbor";
constexpr std::string_view kTempPrefix = ".secret-";

// 0640 & 077 leaves 040 and counts as open, while 0600 & 077 is 0.
bool HasGroupOther(uint32_t mode) { return (mode & 077) != 0; }

base::Status ProtectDir(const std::string& dir) {
  auto opened = base::OpenDirNoFollow(dir);
  if (!opened) {
    if (base::Is(opened.error(), base::ErrSymlink)) {
      return base::Error("key store directory must not be linked");
    }
    return opened.error();
  }
  if (!opened->directory) return base::Error("key store directory must not be linked");
  // The mode is set through the open descriptor, so it applies to the directory just examined even
  // if the name is exchanged meanwhile.
  if (::fchmod(opened->fd.Get(), 0700) != 0) return base::PathError("chmod", dir, errno);
  return base::Ok();
}

// The reading counterpart of ProtectDir: it reports a wide mode and leaves it as it is, so reads
// fail until a Put tightens the directory.
base::Status CheckDir(const std::string& dir) {
  auto opened = base::OpenDirNoFollow(dir);
  if (!opened) {
    if (base::Is(opened.error(), base::ErrSymlink)) {
      return base::Error("key store requires private directory");
    }
    return opened.error();
  }
  if (!opened->directory || HasGroupOther(opened->mode)) {
    return base::Error("key store requires private directory");
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> FileStore::path(std::string_view ref) const {
  // Must precede the join: a reference with a slash, such as "../x", could otherwise name a file
  // outside the directory.
  TRY(ValidateRef(ref));
  if (dir_.empty()) return base::Error("empty key store directory");
  return base::JoinPath(dir_, std::string(ref) + std::string(kSuffix));
}

base::Status FileStore::Put(std::string_view ref, base::ByteView value) {
  const std::string final_path = TRY(path(ref));
  if (value.empty() || value.size() > kMaxSecretSize) return base::Error("invalid secret size");
  if (auto st = base::MkdirAllPrivate(dir_); !st)
    return base::Errorf("create key store: %w", st.error());
  // Needed even after the creation step, since a directory that already existed may have a wider
  // mode.
  if (auto st = ProtectDir(dir_); !st) {
    return base::Errorf("protect key store directory: %w", st.error());
  }
  auto st = base::WriteFileOnce(final_path, value, 0600, kTempPrefix);
  if (st) return base::Ok();
  const base::Error& err = st.error();
  // The failed step is recognised from the error to choose the wording. What matches none of them
  // is reported as a commit failure, including a name that already exists.
  if (base::Is(err, base::ErrStepCreateTemp))
    return base::Errorf("create temporary secret: %w", err);
  if (base::Is(err, base::ErrStepChmod)) return base::Errorf("protect temporary secret: %w", err);
  if (base::Is(err, base::ErrStepWrite)) return base::Errorf("write secret: %w", err);
  if (base::Is(err, base::ErrStepSync)) return base::Errorf("sync secret: %w", err);
  if (base::Is(err, base::ErrStepClose)) return base::Errorf("close secret: %w", err);
  return base::Errorf("commit secret: %w", err);
}

base::Result<base::SecretBytes> FileStore::Get(std::string_view ref) {
  const std::string p = TRY(path(ref));
  struct stat st;
  // lstat does not follow a final link, so a link is seen as one and refused. Checking the type
  // before opening also keeps a FIFO from blocking the open.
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
  auto opened = base::OpenForRead(p, false);
  if (!opened) {
    if (base::Is(opened.error(), base::ErrSymlink)) {
      return protection(base::Error("secret requires private regular file permissions"));
    }
    return protection(opened.error());
  }
  if (!opened->regular || HasGroupOther(opened->mode)) {
    return protection(base::Error("secret requires private regular file permissions"));
  }
  if (auto ok = CheckDir(dir_); !ok) {
    return base::Errorf("key store directory protection: %w", ok.error());
  }

  auto data = base::ReadOpened(*opened, kMaxSecretSize);
  if (!data) {
    if (base::Is(data.error(), base::ErrTooLarge)) {
      return base::Error("stored secret has invalid size");
    }
    return base::Errorf("read secret: %w", data.error());
  }
  // Put stores no empty value, so an empty file is treated as damaged and not as an empty secret.
  if (data->empty()) return base::Error("stored secret has invalid size");
  return std::move(*data);
}

// Mode and type are not examined, so a secret that Get refuses can still be removed. For a
// symbolic link, unlink removes the link and not its target.
base::Status FileStore::Delete(std::string_view ref) {
  const std::string p = TRY(path(ref));
  if (::unlink(p.c_str()) != 0) {
    if (errno == ENOENT) return ErrSecretNotFound;
    return base::PathError("remove", p, errno);
  }
  return base::Ok();
}

}  // namespace quarrix::keystore
