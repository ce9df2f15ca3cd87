// File helpers the device client and desktop features share: default admin
// paths, secret token files, private artifact files and the secret store.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/keystore/store.h"

namespace quarrix::node {

inline constexpr size_t kMaxArtifactSize = 1 << 20;
inline constexpr size_t kMinSecretFileLength = 32;
inline constexpr size_t kMaxSecretFileLength = 4096;

struct Paths {
  std::string StatePath;
  std::string KeyDir;
};
// <user configuration directory>/quarrix/<name>/state.json and .../keys.
base::Result<Paths> DefaultPaths(std::string_view name);

// A private token file (followed through links), trimmed; 32 to 4,096 bytes.
// Every buffer that held the file's bytes is wiped.
base::Result<base::SecretBytes> ReadSecretFile(std::string_view path);

// Replaces path atomically with a private (0600) file, making its directory
// (0700) when needed.
base::Status WritePublicFile(std::string_view path, base::ByteView data);

// A whole artifact file of 1 byte to 1 MiB.
base::Result<base::Bytes> ReadArtifact(std::string_view path);

// "" or "platform": the user's keyring; "file": private files in key_dir.
base::Result<std::unique_ptr<keystore::Store>> KeyStore(std::string_view mode,
                                                        std::string_view key_dir);

}  // namespace quarrix::node
