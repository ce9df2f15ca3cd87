// A secret store on a directory of private files: the secret R lives in
// "<Dir>/R.private.cbor", mode 0600, in a directory of mode 0700.
#pragma once

#include <string>
#include <string_view>

#include "internal/keystore/store.h"

namespace quarrix::keystore {

class FileStore final : public Store {
 public:
  explicit FileStore(std::string dir) : dir_(std::move(dir)) {}

  const std::string& Dir() const { return dir_; }

  base::Status Delete(std::string_view ref) override;
  base::Result<base::SecretBytes> Get(std::string_view ref) override;
  // Written to a ".secret-" temporary file, then committed by a hard link
  // that fails when the name exists; the directory is flushed afterwards.
  base::Status Put(std::string_view ref, base::ByteView value) override;

 private:
  base::Result<std::string> path(std::string_view ref) const;

  std::string dir_;
};

}  // namespace quarrix::keystore
