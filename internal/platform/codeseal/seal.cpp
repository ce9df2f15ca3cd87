// The seal format, sealing and checking under given keys.
//
// A seal is text: the line "quarrix-code-seal 1", one line per entry
// ("dir MODE - - PATH" or "file MODE SIZE SHA256 PATH", MODE four octal
// digits, PATH relative with bytes outside printable ASCII, space and '%'
// written as %XX), entries in byte order of their paths; then the line
// "ed25519 BASE64" over everything before it and the line "ml-dsa-65
// BASE64" over the same bytes. A program's seal lists the single entry "."
// for its bytes before the trailer; the trailer is the seal followed by its
// length (8 bytes, little-endian) and kTrailerMagic.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/platform/codeseal/codeseal.h"
#include "internal/platform/codeseal/internal.h"

namespace quarrix::platform::codeseal {

namespace cu = tls::cryptoutil;

namespace {

constexpr std::string_view kHeader = "quarrix-code-seal 1\n";
constexpr std::string_view kEdPrefix = "ed25519 ";
constexpr std::string_view kMLPrefix = "ml-dsa-65 ";
constexpr std::string_view kTrailerMagic = "QUARRIX-SEAL-END";
// 8 length bytes and 16 magic bytes make 24.
constexpr size_t kFooterSize = 8 + kTrailerMagic.size();
// Bounds on what a seal may describe and on its own size.
constexpr size_t kMaxEntries = 100000;
constexpr int kMaxDepth = 64;
constexpr size_t kMaxSealSize = 16 << 20;
constexpr size_t kMaxTrailerSize = 64 << 10;

// Spaces separate a line's fields and a newline ends it, so neither may appear raw in a path.
// Escaping '%' too keeps the mapping one to one: "a b%" becomes "a%20b%25", and no other path
// gives that text.
std::string EscapePath(std::string_view p) {
  std::string out;
  for (unsigned char c : p) {
    if (c <= 0x20 || c >= 0x7f || c == '%') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The mask drops the file type bits: 0100755 gives "0755".
std::string ModeText(uint32_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}

std::string EntryLine(const Entry& e) {
  if (e.directory) return "dir " + ModeText(e.mode) + " - - " + EscapePath(e.path) + "\n";
  return "file " + ModeText(e.mode) + " " + std::to_string(e.size) + " " + e.sha256 + " " +
         EscapePath(e.path) + "\n";
}

// The result must not depend on the order of the input, because VerifyProgram rebuilds the body
// and compares it byte for byte. Sorting uses the raw paths, before escaping.
std::string Body(std::vector<Entry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  std::string body(kHeader);
  for (const auto& e : entries) body += EntryLine(e);
  return body;
}

base::Error Refuse(std::string_view path, std::string_view reason) {
  return base::Error(std::string(path) + ": " + std::string(reason));
}

// Both signatures cover the body alone; neither covers the other's line.
base::Result<std::string> SealText(const std::string& body, const SigningKeys& keys) {
  auto ed = TRY(cu::Ed25519Sign(keys.ed25519.get(), base::AsBytes(body)));
  auto ml = TRY(
      cu::MLDSA65Sign(keys.mldsa65.get(), base::AsBytes(body), base::AsBytes(kSignatureContext)));
  return body + std::string(kEdPrefix) + base::Base64Encode(ed) + "\n" + std::string(kMLPrefix) +
         base::Base64Encode(ml) + "\n";
}

// Splits seal text into its signed body and checks both signatures. The
// reason is empty on success.
std::string CheckSignatures(std::string_view text, const PublicKeys& keys, std::string& body) {
  if (text.size() < kHeader.size() || !text.starts_with(kHeader) || !text.ends_with('\n')) {
    return "code seal is malformed";
  }
  // The search starts before the final newline and finds the one that ends the line above. When
  // there is none, npos + 1 wraps to 0, so 0 means not found. A text of just the 20-byte header
  // has its newline at 19, the search from 18 fails, and the seal is malformed.
  const size_t ml_at = text.rfind('\n', text.size() - 2) + 1;
  if (ml_at == 0 || ml_at < 2) return "code seal is malformed";
  // With the header and a single line after it, ml_at is 20 and this search from 18 finds nothing.
  // A body that gets past here therefore holds at least the whole header.
  const size_t ed_at = text.rfind('\n', ml_at - 2) + 1;
  if (ed_at == 0) return "code seal is malformed";
  std::string_view ed_line = text.substr(ed_at, ml_at - ed_at - 1);
  std::string_view ml_line = text.substr(ml_at, text.size() - ml_at - 1);
  if (!ed_line.starts_with(kEdPrefix) || !ml_line.starts_with(kMLPrefix)) {
    return "code seal is malformed";
  }
  auto ed = base::Base64Decode(ed_line.substr(kEdPrefix.size()));
  auto ml = base::Base64Decode(ml_line.substr(kMLPrefix.size()));
  if (!ed || !ml) return "code seal is malformed";
  // Set before the signatures are checked, so callers may use body only when the returned reason
  // is empty.
  body = std::string(text.substr(0, ed_at));
  if (!cu::Ed25519Verify(keys.ed25519.get(), base::AsBytes(body), *ed)) {
    return "code seal signature is invalid (Ed25519)";
  }
  if (!cu::MLDSA65Verify(keys.mldsa65.get(), base::AsBytes(body), base::AsBytes(kSignatureContext),
                         *ml)) {
    return "code seal signature is invalid (ML-DSA-65)";
  }
  return "";
}

struct Listed {
  std::string line;  // the entry's line as sealed, without its path
  bool seen = false;
};

// The entries of a signed body, keyed by escaped path; false when a line
// does not read or a path repeats.
bool ParseBody(std::string_view body, std::map<std::string, Listed, std::less<>>& out) {
  // Relies on CheckSignatures having found the header at the start of the text.
  body.remove_prefix(kHeader.size());
  while (!body.empty()) {
    const size_t nl = body.find('\n');
    if (nl == std::string_view::npos) return false;
    std::string_view line = body.substr(0, nl);
    body.remove_prefix(nl + 1);
    // Four fields before the path.
    size_t at = 0;
    // Leaves at just past the fourth space. For "dir 0755 - - Contents" it moves to 4, 9, 11 and
    // 13, so the path is "Contents" and the stored prefix is the 13 characters before it.
    for (int i = 0; i < 4; i++) {
      at = line.find(' ', at);
      if (at == std::string_view::npos) return false;
      at++;
    }
    std::string path(line.substr(at));
    // Sealed paths are escaped, so a space here means a field too many.
    if (path.empty() || path.find(' ') != std::string::npos) return false;
    if (!out.emplace(std::move(path), Listed{std::string(line.substr(0, at))}).second) return false;
  }
  return true;
}

base::Result<std::string> HashOf(int fd, int64_t limit) {
  auto d = TRY(cu::HashFd(fd, limit));
  return base::HexEncode(d);
}

// Hashes a tree's files on a few threads while its walk goes on: a bundle's
// bulk is its files' bytes, and one core hashes them several times slower
// than the disk cache hands them out. Each file is hashed through the
// descriptor the walk opened it by, so no name is looked up again.
class HashPool {
 public:
  // hardware_concurrency may return 0, hence the floor of 1; with 8 cores the limit gives 4
  // threads.
  HashPool() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < std::min(cores, kMaxThreads); i++) {
      threads_.emplace_back([this] { Run(); });
    }
  }
  // Destroying a thread that is still joinable would end the process. After Finish this finds no
  // threads left and does nothing.
  ~HashPool() { Join(); }
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  // Queues fd's first size bytes for entry index; waits while too many
  // files are open. False once a hash has failed.
  bool Add(size_t index, base::UniqueFd fd, int64_t size) {
    std::unique_lock l(mu_);
    // The bound caps open descriptors: 32 waiting, plus one in each working thread. A failure must
    // end the wait too, because the workers then leave and would make no more room.
    room_.wait(l, [&] { return queue_.size() < kMaxQueued || failure_; });
    if (failure_) return false;
    queue_.push_back(Job{index, std::move(fd), size});
    work_.notify_one();
    return true;
  }

  // Waits for every queued hash; the digests by entry index, or the first
  // failure.
  base::Result<std::vector<std::pair<size_t, std::string>>> Finish() {
    // Once the threads are joined, the results can be read without the lock. Digests arrive in
    // order of completion, which is why each carries its entry index. They are moved out, so this
    // is for one call.
    Join();
    if (failure_) return *failure_;
    return std::move(digests_);
  }

 private:
  static constexpr unsigned kMaxThreads = 4;
  static constexpr size_t kMaxQueued = 32;
  struct Job {
    size_t index;
    base::UniqueFd fd;
    int64_t size;
  };

  // done_ is set under the mutex so that a worker between testing its condition and going to sleep
  // cannot miss the wake-up. Clearing threads_ makes a second call harmless.
  void Join() {
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    work_.notify_all();
    room_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  void Run() {
    for (;;) {
      Job job;
      {
        std::unique_lock l(mu_);
        work_.wait(l, [&] { return !queue_.empty() || done_ || failure_; });
        // done_ alone does not end a worker: jobs still queued are hashed first, so Finish gets a
        // digest for each one unless a hash failed.
        if (failure_ || queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      room_.notify_one();
      auto d = cu::HashFd(job.fd.Get(), job.size);
      // Closes the file before waiting for the lock, so its descriptor is freed sooner.
      job.fd = base::UniqueFd();
      std::lock_guard l(mu_);
      if (!d) {
        // Keeps the first failure. Clearing the queue closes the files still waiting, and the two
        // notifications release sleeping workers and a blocked Add.
        if (!failure_) failure_ = d.error();
        queue_.clear();
        work_.notify_all();
        room_.notify_all();
        return;
      }
      digests_.emplace_back(job.index, base::HexEncode(*d));
    }
  }

  std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<Job> queue_;
  std::vector<std::pair<size_t, std::string>> digests_;
  std::optional<base::Error> failure_;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

// Walks a tree and collects its entries, parents before their children. A system error comes back
// as a Status, but a tree that breaks the rules only sets refusal and returns Ok, so callers must
// look at refusal after a successful Run.
struct Walker {
  std::string_view skip;  // relative path left out (the seal itself)
  std::vector<Entry> entries;
  std::string refusal;  // why the tree cannot be sealed or checked
  HashPool* hashes = nullptr;
  bool stopped = false;  // a hash failed: the walk ends, Run reports it

  // The walk, then every file's digest in its entry.
  base::Status Run(int dirfd) {
    HashPool pool;
    hashes = &pool;
    base::Status walked = Dir(dirfd, "", 0);
    hashes = nullptr;
    // Finish runs before the walk's status is examined, so the threads are joined on either path.
    // An error of the walk takes precedence over a failed hash.
    auto digests = pool.Finish();
    TRY(walked);
    if (!digests) return digests.error();
    // Digests are filled in only now: the vector may have moved its elements while growing, so the
    // workers were given indexes and never touch the entries.
    for (auto& [index, digest] : *digests) entries[index].sha256 = std::move(digest);
    return base::Ok();
  }

  base::Status Dir(int dirfd, const std::string& rel, int depth) {
    // The bundle itself is depth 0, so directories down to depth 64 are read and one at depth 65
    // is refused.
    if (depth > kMaxDepth) {
      refusal = Refusal(rel, "bundle is nested too deeply");
      return base::Ok();
    }
    // closedir closes the descriptor that fdopendir took over, while dirfd is still needed for the
    // lookups below.
    int dup = ::dup(dirfd);
    if (dup < 0) return base::ErrnoError(errno);
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
      // Saved first, because close may change errno.
      int e = errno;
      ::close(dup);
      return base::ErrnoError(e);
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before the loop and saved before closedir.
    errno = 0;
    while (dirent* de = ::readdir(d)) {
      std::string_view n = de->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    int e = errno;
    ::closedir(d);
    if (e != 0) return base::PathError("readdir", rel, e);
    // Makes the walk, and so which refusal is met first, independent of the order the file system
    // lists names in.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string child = rel.empty() ? name : rel + "/" + name;
      // The seal cannot list its own hash. Only the file is left out; the directory holding it is
      // an entry like any other.
      if (child == skip) continue;
      if (entries.size() >= kMaxEntries) {
        refusal = Refusal(child, "bundle has too many entries");
        return base::Ok();
      }
      struct stat st {};
      // Looks at a link itself and not its target, and settles the type before opening, so that a
      // device or pipe found here is not opened.
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::PathError("lstat", child, errno);
      }
      if (S_ISLNK(st.st_mode)) {
        refusal = Refusal(child, "symbolic link in bundle");
        return base::Ok();
      }
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        refusal = Refusal(child, "special file in bundle");
        return base::Ok();
      }
      // The name may have come to mean something else since the lookup: O_NOFOLLOW rejects a link,
      // and O_NONBLOCK keeps the open from waiting on a pipe.
      const int flags =
          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
      base::UniqueFd fd(::openat(dirfd, name.c_str(), flags));
      if (!fd.Valid()) return base::PathError("open", child, errno);
      // Read again from the open descriptor, so that mode, size and digest describe the same file.
      // A type that is now neither directory nor regular file ends in the last branch.
      if (::fstat(fd.Get(), &st) != 0) return base::PathError("fstat", child, errno);
      Entry entry{.path = child, .mode = static_cast<uint32_t>(st.st_mode & 07777)};
      if (S_ISDIR(st.st_mode)) {
        entry.directory = true;
        entries.push_back(std::move(entry));
        TRY(Dir(fd.Get(), child, depth + 1));
        // The nested call returns Ok for a refusal or a failed hash, so both must be tested to
        // stop the outer levels as well.
        if (!refusal.empty() || stopped) return base::Ok();
      } else if (S_ISREG(st.st_mode)) {
        entry.size = static_cast<uint64_t>(st.st_size);
        entries.push_back(std::move(entry));
        if (!hashes->Add(entries.size() - 1, std::move(fd), st.st_size)) {
          stopped = true;
          return base::Ok();
        }
      } else {
        refusal = Refusal(child, "entry changed while it was read");
        return base::Ok();
      }
    }
    return base::Ok();
  }

  static std::string Refusal(std::string_view rel, std::string_view reason) {
    // Escaping keeps control characters in file names out of the message.
    return EscapePath(rel) + ": " + std::string(reason);
  }
};

base::Result<base::UniqueFd> OpenSealTarget(const std::string& path, struct stat& st) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) {
    // With O_NOFOLLOW, opening a link fails with ELOOP, which is reported as a refusal and not as
    // a system error.
    if (errno == ELOOP) return Refuse(path, "is a symbolic link");
    return base::PathError("open", path, errno);
  }
  if (::fstat(fd.Get(), &st) != 0) return base::PathError("fstat", path, errno);
  return fd;
}

// Bytes of the trailer at the end of a program of the given size, or an
// empty text when it carries none.
base::Result<std::string> ReadTrailer(int fd, uint64_t size) {
  // Too short for a footer means unsealed; it also keeps the subtractions below from wrapping.
  if (size < kFooterSize) return std::string();
  char footer[kFooterSize];
  ssize_t n = ::pread(fd, footer, kFooterSize, static_cast<off_t>(size - kFooterSize));
  if (n != static_cast<ssize_t>(kFooterSize)) return base::Error("read of seal trailer failed");
  // No magic means no seal, which is not an error here: SealProgram accepts it and VerifyProgram
  // refuses it.
  if (std::string_view(footer + 8, kTrailerMagic.size()) != kTrailerMagic) return std::string();
  uint64_t len = 0;
  // Goes from the last byte to the first because the length is little-endian: 2C 01 followed by
  // six zero bytes gives 300.
  for (int i = 7; i >= 0; i--) len = (len << 8) | static_cast<unsigned char>(footer[i]);
  if (len == 0 || len > kMaxTrailerSize || len > size - kFooterSize) {
    return base::Error("code seal is malformed");
  }
  std::string text(len, '\0');
  // In a file of 1000 bytes with a 300-byte seal, the footer starts at 976 and the seal at 676.
  n = ::pread(fd, text.data(), len, static_cast<off_t>(size - kFooterSize - len));
  if (n != static_cast<ssize_t>(len)) return base::Error("read of seal trailer failed");
  return text;
}

base::Status VerifyProgram(const std::string& path, int fd, const struct stat& st,
                           const PublicKeys& keys) {
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  auto text = ReadTrailer(fd, size);
  if (!text) return Refuse(path, text.error().Message());
  if (text->empty()) return Refuse(path, "no code seal");
  std::string body;
  std::string reason = CheckSignatures(*text, keys, body);
  if (!reason.empty()) return Refuse(path, reason);
  // What remains are the program's own bytes: 1000 - 24 - 300 = 676.
  const uint64_t sealed = size - kFooterSize - text->size();
  Entry whole{.path = ".", .mode = static_cast<uint32_t>(st.st_mode & 07777), .size = sealed};
  whole.sha256 = TRY(HashOf(fd, static_cast<int64_t>(sealed)));
  // One comparison covers mode, size and hash, and also refuses a signed body that lists anything
  // besides the single entry ".".
  if (body != Body({whole})) return Refuse(path, "sealed program was modified");
  return base::Ok();
}

base::Status VerifyBundle(const std::string& path, int fd, const PublicKeys& keys) {
  std::string rel_dir = base::DirName(kBundleSealPath);
  // Opened relative to the bundle's descriptor. O_NOFOLLOW covers just the last path component; a
  // link higher up in the bundle is refused by the walk below.
  base::UniqueFd seal_fd(::openat(fd, std::string(kBundleSealPath).c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!seal_fd.Valid()) {
    if (errno == ENOENT) return Refuse(path, "no code seal");
    if (errno == ELOOP) return Refuse(path, "code seal is a symbolic link");
    return base::PathError("open", base::JoinPath(path, kBundleSealPath), errno);
  }
  struct stat st {};
  if (::fstat(seal_fd.Get(), &st) != 0) return base::PathError("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) return Refuse(path, "code seal is not a regular file");
  // Checked before the buffer is allocated, since the size comes from a file not yet verified.
  if (static_cast<uint64_t>(st.st_size) > kMaxSealSize)
    return Refuse(path, "code seal is malformed");
  std::string text(static_cast<size_t>(st.st_size), '\0');
  ssize_t n = ::pread(seal_fd.Get(), text.data(), text.size(), 0);
  if (n != static_cast<ssize_t>(text.size())) return base::Error("read of code seal failed");

  std::string body;
  // The signatures are checked before the list is parsed or the tree is walked, so a badly signed
  // seal costs no hashing.
  std::string reason = CheckSignatures(text, keys, body);
  if (!reason.empty()) return Refuse(path, reason);
  std::map<std::string, Listed, std::less<>> listed;
  if (!ParseBody(body, listed)) return Refuse(path, "code seal is malformed");

  Walker w{.skip = kBundleSealPath};
  TRY(w.Run(fd));
  if (!w.refusal.empty()) return Refuse(path, w.refusal);
  // This loop shows that what is on disk is listed and unchanged; the next one shows that what is
  // listed is on disk.
  for (const auto& e : w.entries) {
    std::string line = EntryLine(e);
    std::string key = EscapePath(e.path);
    auto it = listed.find(key);
    if (it == listed.end()) return Refuse(path, key + ": entry is not sealed");
    it->second.seen = true;
    // The path already matched as the key, so the prefix and the total length settle the rest. For
    // "dir 0755 - - Contents" that is 13 + 8 + 1 for the newline, 22 in all.
    if (line.substr(0, it->second.line.size()) != it->second.line ||
        line.size() != it->second.line.size() + key.size() + 1) {
      return Refuse(path, key + ": sealed entry was modified");
    }
  }
  for (const auto& [key, l] : listed) {
    if (!l.seen) return Refuse(path, key + ": sealed entry is missing");
  }
  return base::Ok();
}

base::Status SealBundle(const std::string& path, const SigningKeys& keys) {
  const std::string seal = base::JoinPath(path, kBundleSealPath);
  const std::string dir = base::DirName(seal);
  // Made before the walk so that the directory gets its own line in the seal; otherwise
  // VerifyBundle would report it as not sealed. Only the last level is created, so its parent must
  // exist.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return base::PathError("mkdir", dir, errno);
  // Removing the old seal first means that a failure in a later step leaves the bundle unsealed,
  // not carrying a seal of its earlier contents.
  if (::unlink(seal.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", seal, errno);
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return base::PathError("open", path, errno);
  Walker w{.skip = kBundleSealPath};
  TRY(w.Run(fd.Get()));
  if (!w.refusal.empty()) return Refuse(path, w.refusal);
  auto text = TRY(SealText(Body(std::move(w.entries)), keys));
  // Adding the file does not upset the directory's own line, which holds a mode but no size or
  // digest.
  return base::WriteFileAtomic(seal, base::AsBytes(text), {.mode = 0644, .sync_dir = true});
}

base::Status SealProgram(const std::string& path, const SigningKeys& keys) {
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return base::PathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return base::PathError("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) return Refuse(path, "is not a regular file");
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // A damaged trailer ends the sealing with an error here, before the file is changed.
  auto old = TRY(ReadTrailer(fd.Get(), size));
  if (!old.empty()) {
    // Cuts the old trailer off so that seals do not stack up and sealing again covers the same
    // program bytes: 1000 bytes with a 300-byte seal go back to 676.
    size -= old.size() + kFooterSize;
    if (::ftruncate(fd.Get(), static_cast<off_t>(size)) != 0) {
      return base::PathError("truncate", path, errno);
    }
  }
  Entry whole{.path = ".", .mode = static_cast<uint32_t>(st.st_mode & 07777), .size = size};
  whole.sha256 = TRY(HashOf(fd.Get(), static_cast<int64_t>(size)));
  std::string text = TRY(SealText(Body({whole}), keys));
  // Taken before the length bytes are appended, so it counts the seal text alone, as ReadTrailer
  // expects. 300 is written as 2C 01 and six zero bytes.
  uint64_t len = text.size();
  for (int i = 0; i < 8; i++) {
    text.push_back(static_cast<char>(len & 0xff));
    len >>= 8;
  }
  text += kTrailerMagic;
  // Puts the trailer directly after the program's bytes, wherever hashing left the file offset.
  if (::lseek(fd.Get(), static_cast<off_t>(size), SEEK_SET) < 0) {
    return base::PathError("seek", path, errno);
  }
  TRY(base::WriteFd(fd.Get(), base::AsBytes(text)));
  if (::fsync(fd.Get()) != 0) return base::PathError("fsync", path, errno);
  return base::Ok();
}

}  // namespace

// Gives code outside this file's unnamed namespace the same body text that sealing signs.
std::string SealBody(std::vector<Entry> entries) { return Body(std::move(entries)); }

base::Status VerifyWith(const std::string& path, const PublicKeys& keys) {
  struct stat st {};
  auto fd = TRY(OpenSealTarget(path, st));
  // The type comes from the descriptor that is then checked, so path is not looked up a second
  // time.
  if (S_ISDIR(st.st_mode)) return VerifyBundle(path, fd.Get(), keys);
  if (S_ISREG(st.st_mode)) return VerifyProgram(path, fd.Get(), st, keys);
  return Refuse(path, "is neither a bundle nor a program");
}

base::Status Seal(const std::string& path, const SigningKeys& keys) {
  struct stat st {};
  // lstat does not follow a link, so a link at path reaches the refusal at the end.
  if (::lstat(path.c_str(), &st) != 0) return base::PathError("lstat", path, errno);
  if (S_ISDIR(st.st_mode)) return SealBundle(path, keys);
  if (S_ISREG(st.st_mode)) return SealProgram(path, keys);
  return Refuse(path, "is neither a bundle nor a program");
}

}  // namespace quarrix::platform::codeseal
