/*
 * Answers SFTP requests with real file system calls and, on demand, spoils one reply. ServeSftp
 * cuts the input into length-prefixed packets and hands each body to Server::Handle. There In
 * decodes the fields, Answer does the work and builds a reply with Out, and Send applies the
 * planned fault before writing. Faults that depend on a request's content or on the greeting are
 * applied earlier, in Init, Answer and Readdir. Open files and directories live in files_ under
 * made-up handles, from open until close or the server's end.
 */
#include "testing/services/sftp_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <vector>

namespace quarrix::testing {

// Named rather than anonymous: the peer's Impl holds a Server.
namespace sftpserving {

// The peer's own copies of the protocol's numbers.
enum : uint8_t {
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
  kExtended = 200,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
};
// Flag bits that say which attribute fields follow; the fields come in the order of the bits, and
// absent ones take no space.
constexpr uint32_t kAttrSize = 1, kAttrUIDGID = 2, kAttrPerm = 4, kAttrTime = 8;

// Read in both directions: ParseSftpFault looks up by name, FormatSftpFault by value, so a new
// fault needs an entry here to be usable from text.
const std::pair<SftpFault, const char*> kFaultNames[] = {
    {SftpFault::kNone, "none"},
    {SftpFault::kOversized, "oversized"},
    {SftpFault::kShort, "short"},
    {SftpFault::kCountBeyond, "count-beyond"},
    {SftpFault::kUnknownID, "unknown-id"},
    {SftpFault::kRepeatedID, "repeated-id"},
    {SftpFault::kForeignType, "foreign-type"},
    {SftpFault::kMoreData, "more-data"},
    {SftpFault::kOldVersion, "old-version"},
    {SftpFault::kNoHardlink, "no-hardlink"},
    {SftpFault::kSlashName, "slash-name"},
    {SftpFault::kNulName, "nul-name"},
    {SftpFault::kStall, "stall"},
    {SftpFault::kEndlessList, "endless-list"},
};

// The peer's own copy of the SFTP encoding: shared code would hide the console's mistakes.
class Out {
 public:
  // The first four bytes are held free for the length, which is known only in Finish.
  explicit Out(uint8_t type) : b_(4, 0) { b_.push_back(type); }
  Out& U32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b_.push_back(static_cast<uint8_t>(v >> s));
    return *this;
  }
  Out& U64(uint64_t v) { return U32(static_cast<uint32_t>(v >> 32)).U32(static_cast<uint32_t>(v)); }
  Out& Str(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  Out& Attrs(const struct stat& st) {
    U32(kAttrSize | kAttrUIDGID | kAttrPerm | kAttrTime);
    U64(static_cast<uint64_t>(st.st_size)).U32(st.st_uid).U32(st.st_gid).U32(st.st_mode);
    return U32(static_cast<uint32_t>(st.st_atime)).U32(static_cast<uint32_t>(st.st_mtime));
  }
  // Fills in the length, which counts the type byte and the fields but not its own four bytes. The
  // buffer is moved out, so this must be the last call on a builder.
  base::Bytes Finish() {
    const auto n = static_cast<uint32_t>(b_.size() - 4);
    for (int i = 0; i < 4; i++)
      b_[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
    return std::move(b_);
  }

 private:
  base::Bytes b_;
};

// Takes fields off the front of a packet body. A getter returns false when too few bytes are left,
// and the caller then gives the request up. The bytes are only viewed, so they must outlive the
// reader.
class In {
 public:
  explicit In(base::ByteView b) : b_(b) {}
  bool U8(uint8_t& v) {
    if (b_.empty()) return false;
    v = b_[0];
    b_ = b_.subspan(1);
    return true;
  }
  bool U32(uint32_t& v) {
    if (b_.size() < 4) return false;
    v = (uint32_t{b_[0]} << 24) | (uint32_t{b_[1]} << 16) | (uint32_t{b_[2]} << 8) | b_[3];
    b_ = b_.subspan(4);
    return true;
  }
  bool U64(uint64_t& v) {
    uint32_t hi = 0, lo = 0;
    if (!U32(hi) || !U32(lo)) return false;
    v = (uint64_t{hi} << 32) | lo;
    return true;
  }
  bool Str(std::string& s) {
    uint32_t n = 0;
    // The length is checked against what is left before any byte is copied, so a false length
    // cannot read past the packet.
    if (!U32(n) || n > b_.size()) return false;
    s.assign(reinterpret_cast<const char*>(b_.data()), n);
    b_ = b_.subspan(n);
    return true;
  }
  struct Attrs {
    uint32_t flags = 0, uid = 0, gid = 0, perm = 0, atime = 0, mtime = 0;
    uint64_t size = 0;
  };
  // Fields without their flag keep their zero defaults, so a caller must look at flags before
  // using one.
  bool Attributes(Attrs& a) {
    if (!U32(a.flags)) return false;
    if ((a.flags & kAttrSize) && !U64(a.size)) return false;
    if ((a.flags & kAttrUIDGID) && !(U32(a.uid) && U32(a.gid))) return false;
    if ((a.flags & kAttrPerm) && !U32(a.perm)) return false;
    if ((a.flags & kAttrTime) && !(U32(a.atime) && U32(a.mtime))) return false;
    return true;
  }

 private:
  base::ByteView b_;
};

// Maps errno to the protocol's status codes: 2 no such file, 3 permission denied, 4 general
// failure. An existing target (EEXIST), for example, ends up as 4.
uint32_t StatusOf(int err) {
  switch (err) {
    case 0:
      return 0;
    case ENOENT:
      return 2;
    case EACCES:
    case EPERM:
      return 3;
    default:
      return 4;
  }
}

class Server {
 public:
  // The writer is kept by reference and must outlive the server.
  Server(base::Writer& out, SftpFaultPlan plan) : out_(out), plan_(plan) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // False once the peer should stop answering.
  bool Handle(base::ByteView body) {
    In in(body);
    uint8_t type = 0;
    uint32_t id = 0;
    if (!in.U8(type)) return false;
    // An init packet has a version where the others have a request id, so it is answered before an
    // id is read.
    if (type == kInit) return Init();
    if (!in.U32(id)) return false;
    // The file system work is done before Send looks at the fault: a request whose reply is
    // spoiled has still taken effect.
    base::Bytes reply = Answer(type, id, in);
    return Send(type, id, std::move(reply));
  }

  // Closes what the client left open; Open itself does not close anything.
  ~Server() {
    for (auto& [h, f] : files_) {
      if (f.fd >= 0) close(f.fd);
      if (f.dir != nullptr) closedir(f.dir);
    }
  }

 private:
  // Holds either a file or a directory, with the other left unset. An endless listing has neither,
  // only its counter.
  struct Open {
    int fd = -1;
    DIR* dir = nullptr;
    std::string path;
    uint32_t listed = 0;  // endless listings: names sent so far
  };

  // The greeting has no id and skips Send, so its two faults apply whatever request type the plan
  // names.
  bool Init() {
    Out o(kVersion);
    o.U32(plan_.Fault == SftpFault::kOldVersion ? 2 : 3);
    o.Str("posix-rename@openssh.com").Str("1");
    if (plan_.Fault != SftpFault::kNoHardlink) o.Str("hardlink@openssh.com").Str("1");
    o.Str("fsync@openssh.com").Str("1");
    return Write(o.Finish());
  }

  bool Write(const base::Bytes& b) { return static_cast<bool>(base::WriteAll(out_, b)); }

  base::Bytes Status(uint32_t id, uint32_t code) {
    return Out(kStatus).U32(id).U32(code).Str(code == 0 ? "Success" : "Failure").Str("").Finish();
  }
  // Must directly follow the failed call, before anything else can change errno.
  base::Bytes Errno(uint32_t id) { return Status(id, StatusOf(errno)); }

  base::Bytes AttrsOf(uint32_t id, int rc, const struct stat& st) {
    if (rc != 0) return Errno(id);
    return Out(kAttrs).U32(id).Attrs(st).Finish();
  }

  // The pointer stays good until its own entry is erased, as adding to a std::map does not move
  // other entries.
  Open* Find(const std::string& handle) {
    auto it = files_.find(handle);
    return it == files_.end() ? nullptr : &it->second;
  }

  // Handles run "h1", "h2" and so on and are not reused, so one that was closed finds nothing
  // instead of someone else's file.
  std::string NewHandle(Open o) {
    const std::string h = "h" + std::to_string(next_handle_++);
    files_[h] = std::move(o);
    return h;
  }

  // Works on fd when there is one, else on path, and stops at the first failure with errno still
  // set for the caller. The times come last because changing the size would itself touch the
  // modification time.
  static void ApplyAttrs(const std::string& path, int fd, const In::Attrs& a, int& rc) {
    rc = 0;
    if (a.flags & kAttrSize)
      rc = fd >= 0 ? ftruncate(fd, static_cast<off_t>(a.size))
                   : truncate(path.c_str(), static_cast<off_t>(a.size));
    if (rc == 0 && (a.flags & kAttrPerm)) {
      rc = fd >= 0 ? fchmod(fd, a.perm & 07777) : chmod(path.c_str(), a.perm & 07777);
    }
    if (rc == 0 && (a.flags & kAttrUIDGID)) {
      rc = fd >= 0 ? fchown(fd, a.uid, a.gid) : chown(path.c_str(), a.uid, a.gid);
    }
    if (rc == 0 && (a.flags & kAttrTime)) {
      timeval tv[2] = {{static_cast<time_t>(a.atime), 0}, {static_cast<time_t>(a.mtime), 0}};
      rc = fd >= 0 ? futimes(fd, tv) : utimes(path.c_str(), tv);
    }
  }

  base::Bytes Answer(uint8_t type, uint32_t id, In& in) {
    std::string a, b;
    In::Attrs attrs;
    struct stat st {};
    switch (type) {
      case kOpen: {
        uint32_t pflags = 0;
        if (!in.Str(a) || !in.U32(pflags) || !in.Attributes(attrs)) return Status(id, 5);
        // Bit 1 is read and bit 2 is write. For example 0x1a (0x02, 0x08 and 0x10) becomes
        // O_WRONLY, O_CREAT and O_TRUNC: write a fresh file.
        int flags = (pflags & 3) == 3 ? O_RDWR : (pflags & 2) ? O_WRONLY : O_RDONLY;
        if (pflags & 0x04) flags |= O_APPEND;
        if (pflags & 0x08) flags |= O_CREAT;
        if (pflags & 0x10) flags |= O_TRUNC;
        if (pflags & 0x20) flags |= O_EXCL;
        // Only a mode the client really sent is used; the process umask still takes its bits off
        // either one.
        const mode_t mode = (attrs.flags & kAttrPerm) ? (attrs.perm & 0777) : 0666;
        // With O_NOFOLLOW a path whose last part is a symbolic link fails to open, which the
        // client sees as status 4.
        const int fd = open(a.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0) return Errno(id);
        return Out(kHandle).U32(id).Str(NewHandle({.fd = fd, .path = a})).Finish();
      }
      case kOpendir: {
        if (!in.Str(a)) return Status(id, 5);
        // No directory is opened here, so the endless listing works for a path that does not
        // exist.
        if (plan_.Fault == SftpFault::kEndlessList) {
          return Out(kHandle).U32(id).Str(NewHandle({.path = a})).Finish();
        }
        DIR* d = opendir(a.c_str());
        if (d == nullptr) return Errno(id);
        return Out(kHandle).U32(id).Str(NewHandle({.dir = d, .path = a})).Finish();
      }
      case kClose: {
        if (!in.Str(a)) return Status(id, 5);
        Open* f = Find(a);
        if (f == nullptr) return Status(id, 4);
        if (f->fd >= 0) close(f->fd);
        if (f->dir != nullptr) closedir(f->dir);
        // The erase comes after both closes, since the entry holds the only record of the
        // descriptor and the stream.
        files_.erase(a);
        return Status(id, 0);
      }
      case kRead: {
        uint64_t off = 0;
        uint32_t len = 0;
        if (!in.Str(a) || !in.U64(off) || !in.U32(len)) return Status(id, 5);
        Open* f = Find(a);
        if (f == nullptr || f->fd < 0) return Status(id, 4);
        // One reply carries at most 256 KiB (262144 bytes); a client that asks for more gets a
        // short read and must ask again from the new offset.
        std::string data(std::min<uint32_t>(len, 1 << 18), '\0');
        const ssize_t n = pread(f->fd, data.data(), data.size(), static_cast<off_t>(off));
        if (n < 0) return Errno(id);
        // Nothing left at this offset is reported as status 1, end of file, and not as empty data.
        if (n == 0) return Status(id, 1);
        data.resize(static_cast<size_t>(n));
        // Done here because Send does not know the length asked for. A read of 10 that found 4
        // bytes gets 7 more, 11 in all. An error or end of file returned above does not use up the
        // fault.
        if (plan_.Fault == SftpFault::kMoreData && Hit(type))
          data.append(len + 1 - data.size(), 'x');
        return Out(kData).U32(id).Str(data).Finish();
      }
      case kWrite: {
        uint64_t off = 0;
        if (!in.Str(a) || !in.U64(off) || !in.Str(b)) return Status(id, 5);
        Open* f = Find(a);
        if (f == nullptr || f->fd < 0) return Status(id, 4);
        if (pwrite(f->fd, b.data(), b.size(), static_cast<off_t>(off)) !=
            static_cast<ssize_t>(b.size())) {
          return Errno(id);
        }
        return Status(id, 0);
      }
      case kLstat:
      case kStat: {
        if (!in.Str(a)) return Status(id, 5);
        // Lstat describes a symbolic link itself, stat the file it leads to.
        const int rc = type == kLstat ? lstat(a.c_str(), &st) : stat(a.c_str(), &st);
        return AttrsOf(id, rc, st);
      }
      case kFstat: {
        if (!in.Str(a)) return Status(id, 5);
        Open* f = Find(a);
        if (f == nullptr || f->fd < 0) return Status(id, 4);
        return AttrsOf(id, fstat(f->fd, &st), st);
      }
      case kSetstat:
      case kFsetstat: {
        if (!in.Str(a) || !in.Attributes(attrs)) return Status(id, 5);
        int fd = -1;
        std::string path = a;
        // For this request the string is a handle, not a path; the descriptor found here makes
        // ApplyAttrs ignore the path.
        if (type == kFsetstat) {
          Open* f = Find(a);
          if (f == nullptr || f->fd < 0) return Status(id, 4);
          fd = f->fd;
        }
        int rc = 0;
        ApplyAttrs(path, fd, attrs, rc);
        return rc == 0 ? Status(id, 0) : Errno(id);
      }
      case kReaddir:
        return Readdir(id, in);
      case kRemove:
        if (!in.Str(a)) return Status(id, 5);
        return unlink(a.c_str()) == 0 ? Status(id, 0) : Errno(id);
      case kRmdir:
        if (!in.Str(a)) return Status(id, 5);
        return rmdir(a.c_str()) == 0 ? Status(id, 0) : Errno(id);
      case kMkdir: {
        if (!in.Str(a) || !in.Attributes(attrs)) return Status(id, 5);
        const mode_t mode = (attrs.flags & kAttrPerm) ? (attrs.perm & 0777) : 0777;
        return mkdir(a.c_str(), mode) == 0 ? Status(id, 0) : Errno(id);
      }
      case kRealpath: {
        if (!in.Str(a)) return Status(id, 5);
        char buf[PATH_MAX];
        if (realpath(a.c_str(), buf) == nullptr) return Errno(id);
        // The answer is a name list of exactly one entry, with an empty long name and attribute
        // flags of 0, so no attribute fields follow.
        return Out(kName).U32(id).U32(1).Str(buf).Str("").U32(0).Finish();
      }
      case kRename:
        if (!in.Str(a) || !in.Str(b)) return Status(id, 5);
        // The version 3 rename never replaces.
        if (link(a.c_str(), b.c_str()) != 0) return Errno(id);
        // link has made the new name, which it refuses to do over an existing one; dropping the
        // old name completes the move.
        unlink(a.c_str());
        return Status(id, 0);
      case kExtended: {
        std::string name;
        if (!in.Str(name) || !in.Str(a) || !in.Str(b)) return Status(id, 5);
        // Unlike the plain rename above, this one replaces an existing target in one step.
        if (name == "posix-rename@openssh.com") {
          return rename(a.c_str(), b.c_str()) == 0 ? Status(id, 0) : Errno(id);
        }
        // The fault also refuses the request itself, so the server behaves as its greeting
        // announced.
        if (name == "hardlink@openssh.com" && plan_.Fault != SftpFault::kNoHardlink) {
          return link(a.c_str(), b.c_str()) == 0 ? Status(id, 0) : Errno(id);
        }
        return Status(id, 8);
      }
      default:
        return Status(id, 8);
    }
  }

  // Sends a directory in batches of up to 64 entries; the stream in the Open entry remembers the
  // place between requests. A batch with no names is answered with status 1, the end of the
  // listing.
  base::Bytes Readdir(uint32_t id, In& in) {
    std::string h;
    if (!in.Str(h)) return Status(id, 5);
    Open* f = Find(h);
    if (f == nullptr) return Status(id, 4);
    // Hit is asked only under the two name faults, so other faults keep their single shot for
    // Send. It runs before any name is gathered, so even an empty directory yields the bad name.
    const bool bad_name =
        (plan_.Fault == SftpFault::kSlashName || plan_.Fault == SftpFault::kNulName) &&
        Hit(kReaddir);
    std::vector<std::pair<std::string, struct stat>> names;
    if (plan_.Fault == SftpFault::kEndlessList) {
      struct stat st {};
      st.st_mode = S_IFREG | 0644;
      // The counter lives in the handle's entry, so the first reply lists f0 to f99 and the next
      // goes on at f100.
      for (int i = 0; i < 100; i++) names.emplace_back("f" + std::to_string(f->listed++), st);
    } else {
      if (f->dir == nullptr) return Status(id, 4);
      while (names.size() < 64) {
        const dirent* e = readdir(f->dir);
        if (e == nullptr) break;
        struct stat st {};
        // An entry that cannot be examined, say because it was removed after readdir returned it,
        // is left out and does not fail the batch.
        if (fstatat(dirfd(f->dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        names.emplace_back(e->d_name, st);
      }
    }
    if (bad_name) {
      struct stat st {};
      // The explicit length of 3 keeps the NUL and the "b" behind it; without it the string would
      // end after "a".
      names.emplace_back(
          plan_.Fault == SftpFault::kSlashName ? std::string("a/b") : std::string("a\0b", 3), st);
    }
    if (names.empty()) return Status(id, 1);
    Out o(kName);
    o.U32(id).U32(static_cast<uint32_t>(names.size()));
    // Each entry has a file name and a long display name; the plain name serves as both.
    for (const auto& [n, st] : names) o.Str(n).Str(n).Attrs(st);
    return o.Finish();
  }

  // True for the first reply to the planned request type.
  bool Hit(uint8_t type) {
    // A true result uses the fault up, so call this only where the fault is then applied.
    if (done_ || plan_.On != type) return false;
    done_ = true;
    return true;
  }

  // Spoils the finished packet by position: bytes 0 to 3 are the length, 4 is the type, 5 to 8 the
  // id, and the first field starts at 9. False means no further request gets an answer.
  bool Send(uint8_t type, uint32_t id, base::Bytes reply) {
    switch (plan_.Fault) {
      case SftpFault::kOversized:
        if (Hit(type)) {
          reply = {0x00, 0x04, 0x00, 0x01, kStatus};  // 256 KiB + 1
          // Only 64 bytes are sent in all, so the client has to judge by the length alone; waiting
          // for the rest would hang it.
          reply.resize(64, 0);
        }
        break;
      case SftpFault::kShort:
        if (Hit(type)) {
          // The last four bytes go; the length says so.
          reply.resize(reply.size() - 4);
          // The length is made to match the cut packet, so the next reply still starts where the
          // client expects it and only the fields fall short.
          const auto n = static_cast<uint32_t>(reply.size() - 4);
          for (int i = 0; i < 4; i++)
            reply[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
        }
        break;
      case SftpFault::kCountBeyond:
        // A name count or string length far beyond the packet.
        if (Hit(type) && reply.size() >= 13) {
          // Overwriting the top two bytes of the first four-byte field makes it at least
          // 0x7fff0000; the size test above ensures that field is there.
          reply[9] = 0x7f;
          reply[10] = 0xff;
        }
        break;
      case SftpFault::kUnknownID:
        if (Hit(type)) {
          const uint32_t other = id + 1000;
          for (int i = 0; i < 4; i++)
            reply[static_cast<size_t>(5 + i)] = static_cast<uint8_t>(other >> (24 - 8 * i));
        }
        break;
      case SftpFault::kRepeatedID:
        // This is the first copy; the common write at the end sends the second.
        if (Hit(type) && !Write(reply)) return false;
        break;
      case SftpFault::kForeignType:
        if (Hit(type)) {
          // A type this request never takes: status-only requests get a
          // handle, everything else attributes.
          struct stat st {};
          const bool takes_status = type == kWrite || type == kClose || type == kSetstat ||
                                    type == kFsetstat || type == kRemove || type == kExtended;
          // Attributes are the right answer to an lstat, so that request gets the handle type.
          reply = takes_status ? Out(kHandle).U32(id).Str("h").Finish()
                               : Out(type == kLstat ? kHandle : kAttrs).U32(id).Attrs(st).Finish();
        }
        break;
      case SftpFault::kStall:
        if (Hit(type)) {
          reply.resize(reply.size() / 2);
          Write(reply);
          return false;
        }
        break;
      default:
        break;
    }
    return Write(reply);
  }

  base::Writer& out_;
  const SftpFaultPlan plan_;
  bool done_ = false;
  uint64_t next_handle_ = 1;
  std::map<std::string, Open> files_;
};

}  // namespace sftpserving

using namespace sftpserving;

// Trailing newlines and spaces go first, as the text may come from a file. "more-data:5" gives
// kMoreData on request type 5. An unknown name or a missing colon gives no plan, while a request
// part without digits counts as 0.
std::optional<SftpFaultPlan> ParseSftpFault(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty()) return SftpFaultPlan{};
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = text.substr(0, colon);
  const int on = std::atoi(std::string(text.substr(colon + 1)).c_str());
  for (const auto& [f, n] : kFaultNames) {
    if (name == n) return SftpFaultPlan{.Fault = f, .On = static_cast<uint8_t>(on)};
  }
  return std::nullopt;
}

// Writes the form ParseSftpFault reads back; a default plan becomes "none:0".
std::string FormatSftpFault(const SftpFaultPlan& plan) {
  for (const auto& [f, n] : kFaultNames) {
    if (f == plan.Fault) return std::string(n) + ":" + std::to_string(plan.On);
  }
  return "none:0";
}

struct SftpPeer::Impl {
  Impl(base::Writer& out, const SftpFaultPlan& plan) : server(out, plan) {}
  Server server;
};

SftpPeer::SftpPeer(base::Writer& out, const SftpFaultPlan& plan)
    : impl_(std::make_unique<Impl>(out, plan)) {}
SftpPeer::~SftpPeer() = default;
bool SftpPeer::Handle(base::ByteView body) { return impl_->server.Handle(body); }

void ServeSftp(base::Reader& in, base::Writer& out, const SftpFaultPlan& plan) {
  SftpPeer server(out, plan);
  bool answering = true;
  base::Bytes header(4);
  for (;;) {
    if (!base::ReadFull(in, header)) return;
    const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                       (uint32_t{header[2]} << 8) | header[3];
    // A packet needs at least its type byte, and the 1 MiB limit bounds the buffer a client can
    // make the server allocate. Either breach ends the session, since the stream can no longer be
    // followed.
    if (n == 0 || n > (1u << 20)) return;
    base::Bytes body(n);
    if (!base::ReadFull(in, body)) return;
    // After a stall, requests are read and never answered.
    if (answering) answering = server.Handle(body);
  }
}

std::string SftpServerProgram() { return QUARRIX_TEST_SFTP_SERVER; }

}  // namespace quarrix::testing
