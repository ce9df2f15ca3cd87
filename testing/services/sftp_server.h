// A small SFTP (version 3) server over the local file system, written from
// the protocol for tests, that can break the protocol on purpose: the first
// reply to one kind of request goes wrong in the chosen way. Run in-process
// over a reader/writer pair, or as an sshd subsystem through its program
// (sftp_server_main.cpp), which reads its fault from a file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/io.h"

namespace quarrix::testing {

enum class SftpFault {
  kNone,
  kOversized,    // a length beyond 256 KiB
  kShort,        // a packet shorter than its fields
  kCountBeyond,  // a count or length beyond the packet
  kUnknownID,    // an id nobody asked with
  kRepeatedID,   // the same reply twice
  kForeignType,  // a reply type the request does not take
  kMoreData,     // more data than the read asked
  kOldVersion,   // version 2
  kNoHardlink,   // the hard-link extension left out
  kSlashName,    // an entry name holding '/'
  kNulName,      // an entry name holding NUL
  kStall,        // half the reply, then silence
  kEndlessList,  // a listing that never ends
};

// Request types whose reply a fault may hit (the protocol's numbers).
inline constexpr uint8_t kSftpOpen = 3, kSftpRead = 5, kSftpWrite = 6, kSftpLstat = 7,
                         kSftpOpendir = 11, kSftpReaddir = 12;

struct SftpFaultPlan {
  SftpFault Fault = SftpFault::kNone;
  uint8_t On = 0;  // the request type whose first reply goes wrong
};

// "name:request", e.g. "more-data:5"; empty text is no fault.
std::optional<SftpFaultPlan> ParseSftpFault(std::string_view text);
std::string FormatSftpFault(const SftpFaultPlan& plan);

// One server's state: answers one request body (the packet after its
// length) at a time on out. False once it has stopped answering (a stall).
class SftpPeer {
 public:
  SftpPeer(base::Writer& out, const SftpFaultPlan& plan);
  ~SftpPeer();
  bool Handle(base::ByteView body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves until in ends; then returns.
void ServeSftp(base::Reader& in, base::Writer& out, const SftpFaultPlan& plan);

// The path of the server's program in the build (next to the test binaries),
// for an sshd Subsystem line.
std::string SftpServerProgram();

}  // namespace quarrix::testing
