// An SSH File Transfer Protocol (version 3) client over any reader/writer
// pair, typically the two pipes of `ssh -s ... sftp`.
//
// Every request takes a context; replies are matched to requests by id.
// Whatever the server sends that the protocol does not allow (an oversized
// or short packet, a count beyond its packet, an unknown or repeated id, a
// reply foreign to its request, more data than asked, a bad name) ends the
// session: that request and every later one fail. A request abandoned
// because its context ended also ends the session, as its reply can no
// longer be told apart.
//
//   auto s = TRY(sftp::Session::Open(ctx, ssh_stdout, ssh_stdin));
//   auto entries = TRY(s->ReadDir(ctx, "/etc", 100));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace quarrix::sftp {

// Matched with base::Is: every error of a session that broke the protocol.
extern const base::Error ErrProtocol;  // "sftp protocol error"
// A session that Close ended.
extern const base::Error ErrSessionClosed;  // "sftp session closed"

// The server's failure statuses keep their code as a detail; not-found,
// permission-denied and end-of-file statuses also match base::ErrNotExist,
// base::ErrPermission and base::ErrEOF.
struct StatusCode {
  uint32_t Code = 0;
};

// Open flags.
inline constexpr uint32_t kOpenRead = 0x01;
inline constexpr uint32_t kOpenWrite = 0x02;
inline constexpr uint32_t kOpenAppend = 0x04;
inline constexpr uint32_t kOpenCreate = 0x08;
inline constexpr uint32_t kOpenTruncate = 0x10;
inline constexpr uint32_t kOpenExclusive = 0x20;

// A file's attributes; each group is present when its flag is set.
struct Attrs {
  static constexpr uint32_t kSize = 0x01;
  static constexpr uint32_t kUIDGID = 0x02;
  static constexpr uint32_t kPermissions = 0x04;
  static constexpr uint32_t kTimes = 0x08;
  static constexpr uint32_t kExtended = 0x80000000;

  uint32_t Flags = 0;
  uint64_t Size = 0;
  uint32_t UID = 0, GID = 0;
  uint32_t Permissions = 0;  // POSIX mode: type and permission bits
  uint32_t ATime = 0, MTime = 0;

  bool Has(uint32_t flag) const { return (Flags & flag) != 0; }
};

struct Entry {
  std::string Name;  // never ".", "..", or holding '/' or NUL
  Attrs Attributes;
};

struct Options {
  size_t MaxInFlight = 32;     // requests in flight per file
  uint32_t ChunkSize = 32768;  // bytes per read or write request
  // Called once when the session ends (Close, a protocol error, an
  // abandoned request, the input's end): it must end the input, so the
  // session's reader returns, and stop the output's reader from blocking
  // writers (for `ssh`: stop the process).
  std::function<void()> Abort;
};

class Session;

// An open file handle. Close it; a handle dropped unclosed is closed
// without waiting for the answer.
class File {
 public:
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads from the start to the end of the file, or until limit bytes,
  // into w, with up to MaxInFlight reads in flight. Returns the count.
  base::Result<uint64_t> ReadTo(const base::Context& ctx, base::Writer& w, uint64_t limit);
  // Writes everything r yields from offset 0, with up to MaxInFlight
  // writes in flight. Returns the count. Each byte read from r is sent.
  base::Result<uint64_t> WriteFrom(const base::Context& ctx, base::Reader& r);
  base::Status SetStat(const base::Context& ctx, const Attrs& attrs);
  base::Status Close(const base::Context& ctx);

 private:
  friend class Session;
  File(Session& s, std::string handle) : s_(s), handle_(std::move(handle)) {}
  Session& s_;
  std::string handle_;
  bool closed_ = false;
};

class Session {
 public:
  // Sends the version request and reads the reply: the version must be 3
  // and the reply must offer the POSIX rename and hard-link extensions (a
  // missing one fails, naming it).
  static base::Result<std::unique_ptr<Session>> Open(const base::Context& ctx, base::Reader& in,
                                                     base::Writer& out, Options opts = {});
  ~Session();  // ends the session, then waits for the reader
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Ends the session: pending and later requests fail. Any thread.
  void Close();
  // Why the session ended, or nothing while it runs.
  std::optional<base::Error> Err() const;

  // The directory's entries in the server's order, without "." and "..";
  // stops reading once it holds max entries.
  base::Result<std::vector<Entry>> ReadDir(const base::Context& ctx, std::string_view path,
                                           size_t max);
  base::Result<Attrs> Lstat(const base::Context& ctx, std::string_view path);
  base::Result<Attrs> Stat(const base::Context& ctx, std::string_view path);
  base::Result<std::unique_ptr<File>> OpenFile(const base::Context& ctx, std::string_view path,
                                               uint32_t flags, const Attrs& attrs = {});
  base::Status SetStat(const base::Context& ctx, std::string_view path, const Attrs& attrs);
  base::Status Remove(const base::Context& ctx, std::string_view path);
  base::Status Mkdir(const base::Context& ctx, std::string_view path, const Attrs& attrs = {});
  base::Status Rmdir(const base::Context& ctx, std::string_view path);
  // Fails when to exists.
  base::Status Rename(const base::Context& ctx, std::string_view from, std::string_view to);
  // Replaces to atomically.
  base::Status PosixRename(const base::Context& ctx, std::string_view from, std::string_view to);
  // Makes to a hard link to from; fails when to exists.
  base::Status Hardlink(const base::Context& ctx, std::string_view from, std::string_view to);
  base::Result<std::string> RealPath(const base::Context& ctx, std::string_view path);

  struct State;

 private:
  friend class File;
  explicit Session(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace quarrix::sftp
