/*
 * Reads a gzip-compressed tar from memory, one member at a time. The constructor checks the gzip
 * header and opens zlib and libarchive; libarchive then pulls its input through readCallback,
 * which inflates the next piece into one shared buffer. A constructor failure is stored and comes
 * out of the first Next. Call Next until it gives an empty optional, and Read only for the member
 * Next has just returned.
 */
#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "internal/opsbootstrap/internal.h"

namespace quarrix::opsbootstrap {

// The gzip layer is ours rather than libarchive's, so the uncompressed bytes
// handed to the tar reader are counted here and stop exactly at the limit.
struct TarReader::State {
  base::ByteView gz;
  size_t limit = 0;
  size_t given = 0;  // uncompressed bytes handed to the tar reader
  // Zeroed because inflateInit2 reads the allocator fields. zlib keeps a pointer back to this
  // struct, so it must not move once opened; State therefore stays on the heap.
  z_stream z{};
  bool zOpen = false;
  bool zDone = false;
  std::vector<uint8_t> out = std::vector<uint8_t>(64 * 1024);
  archive* a = nullptr;
  bool opened = false;
  std::string openError;

  // One more piece of the uncompressed stream: its size, 0 at the end,
  // -1 with the error set on the archive.
  la_ssize_t fill(const void** buf) {
    if (zDone || given >= limit) return 0;
    // With a limit of 100000 the calls ask for 65536 and then 34464 bytes, and the third returns
    // 0, which libarchive takes as the end of its input.
    const size_t want = std::min(out.size(), limit - given);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(want);
    while (z.avail_out > 0) {
      if (z.avail_in == 0) {
        if (z.avail_out < want) break;  // hand over what came; fail on the next call
        return fail("gzip: unexpected end of stream");
      }
      const int r = inflate(&z, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        // A further member continues the stream, as gzip itself reads it.
        if (z.avail_in == 0) {
          zDone = true;
          break;
        }
        // The reset keeps next_in and avail_in, so inflating goes on at the next member's header
        // and fills the rest of the same buffer.
        if (inflateReset(&z) != Z_OK) return fail("gzip: reset failed");
        continue;
      }
      if (r != Z_OK) return fail(std::string("gzip: ") + (z.msg ? z.msg : "invalid stream"));
    }
    const size_t n = want - z.avail_out;
    given += n;
    *buf = out.data();
    return static_cast<la_ssize_t>(n);
  }

  la_ssize_t fail(const std::string& msg) {
    // The text goes through "%s" so that a percent sign in a zlib message is not read as a format.
    archive_set_error(a, EINVAL, "%s", msg.c_str());
    return -1;
  }
};

namespace {

la_ssize_t readCallback(archive*, void* client, const void** buf) {
  return static_cast<TarReader::State*>(client)->fill(buf);
}

base::Error archiveError(archive* a) {
  const char* msg = archive_error_string(a);
  return base::Error(msg ? msg : "archive: unknown error");
}

}  // namespace

TarReader::TarReader(base::ByteView gz, size_t limit) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.gz = gz;
  s.limit = limit;
  // Ten bytes is the fixed part of a gzip header; the third byte, 8, names deflate, the method
  // zlib can inflate.
  if (gz.size() < 10 || gz[0] != 0x1f || gz[1] != 0x8b || gz[2] != 8) {
    s.openError = gz.size() < 10 ? "gzip: unexpected end of stream" : "gzip: invalid header";
    return;
  }
  if (inflateInit2(&s.z, 16 + MAX_WBITS) != Z_OK) {
    s.openError = "gzip: cannot start decompression";
    return;
  }
  s.zOpen = true;
  // zlib reads straight from the caller's bytes, so they must outlive the reader.
  s.z.next_in = const_cast<Bytef*>(gz.data());
  s.z.avail_in = static_cast<uInt>(gz.size());
  s.a = archive_read_new();
  if (s.a == nullptr) {
    s.openError = "archive: out of memory";
    return;
  }
  archive_read_support_format_tar(s.a);
  // Opening can already call readCallback, so the input pointers and the limit have to be set
  // before this.
  if (archive_read_open(s.a, &s, nullptr, readCallback, nullptr) != ARCHIVE_OK) {
    s.openError = archiveError(s.a).Message();
    return;
  }
  s.opened = true;
}

TarReader::~TarReader() {
  // Either may be missing: a bad header leaves both unopened, and a failed archive_read_new leaves
  // only zlib to end.
  if (state_->a != nullptr) archive_read_free(state_->a);
  if (state_->zOpen) inflateEnd(&state_->z);
}

base::Result<std::optional<TarMember>> TarReader::Next() {
  State& s = *state_;
  if (!s.opened) return base::Error(s.openError);
  archive_entry* e = nullptr;
  const int r = archive_read_next_header(s.a, &e);
  if (r == ARCHIVE_EOF) return std::optional<TarMember>();
  // Anything but ARCHIVE_OK ends the reading, so a header that libarchive only warns about is an
  // error here too.
  if (r != ARCHIVE_OK) return archiveError(s.a);
  TarMember m;
  const char* name = archive_entry_pathname(e);
  m.name = name ? name : "";
  // The type alone is not enough, since a hard link entry can also carry the regular file type. A
  // member without a readable name gets an empty one and is not regular.
  m.regular = archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr &&
              archive_entry_symlink(e) == nullptr && archive_entry_sparse_count(e) == 0 &&
              archive_entry_size_is_set(e) && name != nullptr;
  m.size = archive_entry_size(e);
  m.perm = static_cast<uint32_t>(archive_entry_perm(e));
  return std::optional<TarMember>(std::move(m));
}

base::Result<size_t> TarReader::Read(base::MutableByteView buf) {
  State& s = *state_;
  const la_ssize_t n = archive_read_data(s.a, buf.data(), buf.size());
  if (n < 0) return archiveError(s.a);
  return static_cast<size_t>(n);
}

}  // namespace quarrix::opsbootstrap
