// The one writer of relay credentials and other secrets that must never
// replace a file already there: hosted installations and controller
// backups both write through it.
#pragma once

#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace quarrix::desktop {

// "安装编号与已有凭据冲突，已保留原凭据，未覆盖现有连接": a file of that name exists.
extern const char* const kCredentialExists;

// Writes a new private file at path: a temporary name in the same folder,
// flushed, then moved to path by a hard link (or a rename that refuses an
// existing name where links are refused). Missing folders are made 0700
// and their parents flushed, so a power cut cannot keep the file and lose
// its name; the file's own folder is flushed last unless the caller
// flushes it once after several files.
base::Status writeNewHostedCredential(std::string_view path, base::ByteView data,
                                      bool sync_dir = true);

}  // namespace quarrix::desktop
