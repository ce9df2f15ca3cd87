// The wire form: packet encoding and the strict reply decoder that the
// session and the fuzz target share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/sftp/sftp.h"

namespace quarrix::sftp::wire {

enum Type : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
};

enum StatusCodes : uint32_t {
  kOK = 0,
  kEOF = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
};

inline constexpr uint32_t kVersion3 = 3;
// The largest packet length accepted, as the common server also limits it.
inline constexpr uint32_t kMaxPacket = 256 * 1024;
inline constexpr std::string_view kPosixRename = "posix-rename@openssh.com";
inline constexpr std::string_view kHardlink = "hardlink@openssh.com";

// Builds one packet: length, type, then the fields.
class Encoder {
 public:
  explicit Encoder(uint8_t type) : b_(4, 0) { U8(type); }
  Encoder& U8(uint8_t v);
  Encoder& U32(uint32_t v);
  Encoder& U64(uint64_t v);
  Encoder& Str(std::string_view s);
  Encoder& Str(base::ByteView s);
  Encoder& Attributes(const Attrs& a);
  // The finished packet with its length in front.
  base::Bytes Finish() &&;

 private:
  base::Bytes b_;
};

// What a request accepts back besides a failure status.
enum class Expect : uint8_t {
  kStatus,    // a status, OK included
  kHandle,    // a handle
  kData,      // data of at most the asked length (or EOF)
  kNames,     // a directory's names (or EOF)
  kRealpath,  // exactly one name
  kAttrs,     // attributes
};

struct Reply {
  uint8_t Type = 0;
  uint32_t ID = 0;
  uint32_t Code = 0;  // of a status
  std::string Message;
  std::string Handle;
  base::Bytes Data;
  std::vector<Entry> Names;
  uint32_t Dropped = 0;  // "." and ".." left out of Names
  Attrs Attributes;
};

// The type and id that lead every reply body (the packet after its
// length); fails when the body is too short for them.
base::Result<std::pair<uint8_t, uint32_t>> ReplyHeader(base::ByteView body);

// Decodes a reply body for a request that expects expect (max_data bounds a
// data reply). Every error wraps ErrProtocol. A failure status is a reply,
// not an error here.
base::Result<Reply> DecodeReply(base::ByteView body, Expect expect, uint32_t max_data);

// The version reply body: the version and the extension pairs.
struct Version {
  uint32_t Number = 0;
  std::vector<std::pair<std::string, std::string>> Extensions;
};
base::Result<Version> DecodeVersion(base::ByteView body);

// The packet length from its four leading bytes, checked against the limits.
base::Result<uint32_t> PacketLength(base::ByteView header);

// The error a failure status stands for.
base::Error StatusError(uint32_t code, std::string_view message);

}  // namespace quarrix::sftp::wire
