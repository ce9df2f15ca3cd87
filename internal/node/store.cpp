/*
 * Holds the file side of a node: where its state and keys are kept, how secret files and artifacts
 * are read and written, and which key store a mode name selects. Reading a secret file is stricter
 * than reading an artifact, as it checks permissions and file type and limits the length after
 * trimming. The functions share no state and can be called in any order.
 */
#include "internal/node/store.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/keystore/file.h"
#include "internal/keystore/platform.h"
#include "internal/platform/configdir/configdir.h"

namespace quarrix::node {

namespace {

// Secret token files are tiny; anything this large cannot trim down to one.
constexpr size_t kSecretFileReadLimit = 1 << 20;

}  // namespace

base::Result<Paths> DefaultPaths(std::string_view name) {
  const std::string dir =
      base::JoinPath(base::JoinPath(TRY(platform::configdir::UserConfigDir()), "quarrix"), name);
  return Paths{base::JoinPath(dir, "state.json"), base::JoinPath(dir, "keys")};
}

base::Result<base::SecretBytes> ReadSecretFile(std::string_view path) {
  // One open: the mode checked is the mode of the file that is read.
  auto opened = base::OpenForRead(path, true);
  if (!opened) return opened.error();
  // Any right for group or others refuses the file: 0640 & 077 leaves 040, while 0600 & 077 leaves
  // 0.
  if (opened->mode & 077) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(opened->mode & 0777));
    return base::Errorf("secret file permissions are %s, require 0600 or stricter", octal);
  }
  if (!opened->regular) {
    return base::Error(opened->path + " is not a regular file").Tagged(base::ErrNotRegular);
  }
  if (opened->size > kSecretFileReadLimit) return base::Error("secret file has invalid length");
  // The limit is given again because the file may have grown since its size was taken.
  auto raw = base::ReadOpened(*opened, kSecretFileReadLimit);
  if (!raw) {
    if (base::Is(raw.error(), base::ErrTooLarge))
      return base::Error("secret file has invalid length");
    return raw.error();
  }
  std::string_view text = base::TrimSpace(base::AsString(raw->View()));
  // Counted after trimming, so a newline at the end of the file does not add to the length.
  if (text.size() < kMinSecretFileLength || text.size() > kMaxSecretFileLength) {
    return base::Error("secret file has invalid length");
  }
  return base::SecretBytes(base::AsBytes(text));
}

base::Status WritePublicFile(std::string_view path, base::ByteView data) {
  if (data.empty() || data.size() > kMaxArtifactSize) {
    return base::Error("invalid public artifact size");
  }
  TRY(base::MkdirAllPrivate(base::DirName(path)));
  return base::WriteFileAtomic(path, data, {.mode = 0600, .temp_prefix = ".artifact-"});
}

base::Result<base::Bytes> ReadArtifact(std::string_view path) {
  // Unlike a secret file, an artifact may be reached through a link and be readable by others.
  auto raw = base::ReadFileLimited(
      path, {.limit = kMaxArtifactSize, .allow_symlink = true, .require_private = false});
  if (!raw) {
    if (base::Is(raw.error(), base::ErrTooLarge)) return base::Error("artifact has invalid size");
    return raw.error();
  }
  if (raw->empty()) return base::Error("artifact has invalid size");
  return std::move(*raw);
}

// The key directory matters for "file" alone. An unknown mode is an error, so a misspelt name does
// not quietly select the platform store.
base::Result<std::unique_ptr<keystore::Store>> KeyStore(std::string_view mode,
                                                        std::string_view key_dir) {
  if (mode.empty() || mode == "platform") {
    return std::unique_ptr<keystore::Store>(std::make_unique<keystore::PlatformStore>());
  }
  if (mode == "file") {
    return std::unique_ptr<keystore::Store>(
        std::make_unique<keystore::FileStore>(std::string(key_dir)));
  }
  return base::Errorf("unsupported key store mode %q", mode);
}

}  // namespace quarrix::node
