// Steps of the kit and package checks shared by their files and tests.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/opsbootstrap/kit.h"

struct archive;
struct archive_entry;

namespace quarrix::opsbootstrap {

std::string_view BuiltInReleaseSetsJSON();
// Decodes the sets document: an array of four objects of platform objects
// mapping each member path to its digest.
base::Result<ReleaseSets> ParseReleaseSets(std::string_view json);

base::Status verifyPackageArchive(base::ByteView package, const MemberDigests& members);
base::Result<std::string> windowsInstallationCommand(std::string_view script);

// gzip at level 9 with a zero time stamp, so the same text always gives the
// same command.
std::string gzipBest(std::string_view data);

// The Windows bootstrap with its four placeholders filled in one pass over
// the template: an inserted value is never scanned again, so a value that
// holds a placeholder's name cannot pull another value in.
std::string fillWindowsBootstrap(std::string_view script, std::string_view url,
                                 std::string_view token, std::string_view kitHash,
                                 std::string_view packageHash);

// text in single quotes for a POSIX shell, each ' written as '"'"'.
std::string shellQuote(std::string_view text);

// One member header of a tar stream.
struct TarMember {
  std::string name;
  bool regular = false;  // a plain regular file: no link, no sparse map
  int64_t size = 0;
  uint32_t perm = 0;
};

// A tar stream read from gzip bytes in memory, whose uncompressed stream is
// read no further than limit bytes (the archive then reads as truncated).
class TarReader {
 public:
  TarReader(base::ByteView gz, size_t limit);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next member, or nullopt at the end of the archive. gzip and tar
  // errors carry their library's text.
  base::Result<std::optional<TarMember>> Next();
  // Up to buf.size() bytes of the current member; 0 at its end.
  base::Result<size_t> Read(base::MutableByteView buf);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quarrix::opsbootstrap
