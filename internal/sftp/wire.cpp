/*
 * Turns requests into SFTP bytes and received bytes into checked structs. PacketLength judges the
 * four-byte length header; ReplyHeader, DecodeReply and DecodeVersion take the body that follows
 * it. They read through Decoder, a cursor whose reads return false when bytes run out, and turn
 * that into an error wrapping ErrProtocol. Encoder works the other way: fields are appended in
 * order and Finish writes the length last. A failed status is still a well-formed reply, and
 * StatusError turns its code into an error.
 */
#include <cstring>

#include "internal/base/format.h"
#include "internal/sftp/internal.h"

namespace quarrix::sftp {

constinit const base::Error ErrProtocol{base::Sentinel{}, "sftp protocol error"};
constinit const base::Error ErrSessionClosed{base::Sentinel{}, "sftp session closed"};

namespace wire {

namespace {

// The message is formatted first and then passed through %s, so percent signs in the finished text
// are not read as format again. The %w keeps ErrProtocol in the chain for base::Is.
template <class... Args>
base::Error Bad(std::string_view fmt, const Args&... args) {
  return base::Errorf("%w: %s", ErrProtocol, base::Sprintf(fmt, args...));
}

// Reads fields from a reply body; every read checks what is left.
class Decoder {
 public:
  // Holds a view, not a copy: the packet bytes must outlive the decoder and each ByteView it hands
  // out.
  explicit Decoder(base::ByteView b) : b_(b) {}
  size_t Left() const { return b_.size(); }

  bool U8(uint8_t& v) {
    if (b_.empty()) return false;
    v = b_[0];
    b_ = b_.subspan(1);
    return true;
  }
  // Big-endian: 00 04 00 01 gives 262145. A failed read consumes nothing.
  bool U32(uint32_t& v) {
    if (b_.size() < 4) return false;
    v = (uint32_t{b_[0]} << 24) | (uint32_t{b_[1]} << 16) | (uint32_t{b_[2]} << 8) | b_[3];
    b_ = b_.subspan(4);
    return true;
  }
  bool U64(uint64_t& v) {
    uint32_t hi = 0, lo = 0;
    // The size is tested for both halves at once; otherwise, with five bytes left, hi would use up
    // four before lo failed.
    if (b_.size() < 8 || !U32(hi) || !U32(lo)) return false;
    v = (uint64_t{hi} << 32) | lo;
    return true;
  }
  // Yields a view into the packet. If the length says 100 but one byte follows, the cursor goes
  // back to before the length, so a failed read leaves it where it was.
  bool Str(base::ByteView& s) {
    uint32_t n = 0;
    if (b_.size() < 4) return false;
    base::ByteView save = b_;
    if (!U32(n) || n > b_.size()) {
      b_ = save;
      return false;
    }
    s = b_.first(n);
    b_ = b_.subspan(n);
    return true;
  }
  // Copies, so the string may outlive the packet; NUL bytes inside it are kept because the size is
  // passed along.
  bool Str(std::string& s) {
    base::ByteView v;
    if (!Str(v)) return false;
    s.assign(reinterpret_cast<const char*>(v.data()), v.size());
    return true;
  }

 private:
  base::ByteView b_;
};

// A field is present only when its flag is set, and the fields come in the fixed order tested
// here. On an error, a may already be partly filled.
base::Status DecodeAttrs(Decoder& d, Attrs& a) {
  if (!d.U32(a.Flags)) return Bad("attributes shorter than their fields");
  constexpr uint32_t kKnown =
      Attrs::kSize | Attrs::kUIDGID | Attrs::kPermissions | Attrs::kTimes | Attrs::kExtended;
  // An unknown flag may announce a field of unknown size, and whatever follows would then be read
  // from the wrong place.
  if ((a.Flags & ~kKnown) != 0) return Bad("unknown attribute flags 0x%x", a.Flags);
  if (a.Has(Attrs::kSize) && !d.U64(a.Size)) return Bad("attributes shorter than their fields");
  if (a.Has(Attrs::kUIDGID) && !(d.U32(a.UID) && d.U32(a.GID))) {
    return Bad("attributes shorter than their fields");
  }
  if (a.Has(Attrs::kPermissions) && !d.U32(a.Permissions)) {
    return Bad("attributes shorter than their fields");
  }
  if (a.Has(Attrs::kTimes) && !(d.U32(a.ATime) && d.U32(a.MTime))) {
    return Bad("attributes shorter than their fields");
  }
  if (a.Has(Attrs::kExtended)) {
    uint32_t count = 0;
    if (!d.U32(count)) return Bad("attributes shorter than their fields");
    // Each pair takes at least its two lengths.
    if (count > d.Left() / 8) return Bad("extended attribute count %d beyond the packet", count);
    // The pairs are read only to step over them, so that the next entry of a name list starts at
    // the right byte. Their contents are dropped, but kExtended stays set in a.Flags.
    for (uint32_t i = 0; i < count; i++) {
      base::ByteView k, v;
      if (!d.Str(k) || !d.Str(v)) return Bad("extended attribute beyond the packet");
    }
  }
  return base::Ok();
}

const char* TypeName(uint8_t t) {
  switch (t) {
    case kStatus:
      return "status";
    case kHandle:
      return "handle";
    case kData:
      return "data";
    case kName:
      return "name";
    case kAttrs:
      return "attributes";
    case kVersion:
      return "version";
    default:
      return "unknown";
  }
}

}  // namespace

Encoder& Encoder::U8(uint8_t v) {
  b_.push_back(v);
  return *this;
}
Encoder& Encoder::U32(uint32_t v) {
  // The counter is signed so that it can reach -8 and end the loop after the lowest byte.
  for (int s = 24; s >= 0; s -= 8) b_.push_back(static_cast<uint8_t>(v >> s));
  return *this;
}
Encoder& Encoder::U64(uint64_t v) {
  U32(static_cast<uint32_t>(v >> 32));
  return U32(static_cast<uint32_t>(v));
}
Encoder& Encoder::Str(std::string_view s) { return Str(base::AsBytes(s)); }
Encoder& Encoder::Str(base::ByteView s) {
  U32(static_cast<uint32_t>(s.size()));
  b_.insert(b_.end(), s.begin(), s.end());
  return *this;
}
// The field order must match DecodeAttrs. Clearing the flag matters: with it set, the receiver
// would look for a pair count that is not there.
Encoder& Encoder::Attributes(const Attrs& a) {
  // Extended attributes are never sent.
  const uint32_t flags = a.Flags & ~Attrs::kExtended;
  U32(flags);
  if (a.Has(Attrs::kSize)) U64(a.Size);
  if (a.Has(Attrs::kUIDGID)) U32(a.UID).U32(a.GID);
  if (a.Has(Attrs::kPermissions)) U32(a.Permissions);
  if (a.Has(Attrs::kTimes)) U32(a.ATime).U32(a.MTime);
  return *this;
}
// Overwrites the first four bytes of b_, which must already be set aside for the length. The
// length leaves itself out: a buffer of 9 bytes gets 5. The buffer is moved out, so the encoder is
// spent afterwards.
base::Bytes Encoder::Finish() && {
  const auto n = static_cast<uint32_t>(b_.size() - 4);
  for (int i = 0; i < 4; i++) b_[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return std::move(b_);
}

// Accepts 5 up to and including kMaxPacket; five bytes are one of type and four of id.
base::Result<uint32_t> PacketLength(base::ByteView header) {
  Decoder d(header);
  uint32_t n = 0;
  if (!d.U32(n)) return Bad("packet header shorter than 4 bytes");
  if (n > kMaxPacket) return Bad("packet of %d bytes exceeds %d", n, kMaxPacket);
  if (n < 5) return Bad("packet of %d bytes is shorter than its type and id", n);
  return n;
}

// Gives the id without judging the type or the rest. DecodeReply reads the same five bytes again,
// so it needs the whole body too.
base::Result<std::pair<uint8_t, uint32_t>> ReplyHeader(base::ByteView body) {
  Decoder d(body);
  uint8_t type = 0;
  uint32_t id = 0;
  if (!d.U8(type) || !d.U32(id)) return Bad("packet shorter than its type and id");
  return std::pair{type, id};
}

// An error from here means that the reply breaks the protocol or does not fit the request. A
// failure reported by the server comes back as a good Reply with its code in r.Code, so callers
// must look at that as well.
base::Result<Reply> DecodeReply(base::ByteView body, Expect expect, uint32_t max_data) {
  Decoder d(body);
  Reply r;
  if (!d.U8(r.Type) || !d.U32(r.ID)) return Bad("packet shorter than its type and id");
  const auto foreign = [&] {
    return Bad("%s reply to a request that expects otherwise", TypeName(r.Type));
  };
  switch (r.Type) {
    case kStatus: {
      if (!d.U32(r.Code)) return Bad("status shorter than its code");
      // Some servers leave out the message and language tag.
      if (d.Left() > 0) {
        std::string lang;
        if (!d.Str(r.Message) || !d.Str(lang)) return Bad("status text beyond the packet");
      }
      // OK carries no handle, data, names or attributes, so it can only answer a request that
      // awaits a bare status. Codes such as kNoSuchFile pass for any request.
      if (r.Code == kOK && expect != Expect::kStatus) return foreign();
      if (r.Code == kEOF && expect != Expect::kData && expect != Expect::kNames) {
        // End of file answers only reads.
        return foreign();
      }
      return r;
    }
    case kHandle:
      if (expect != Expect::kHandle) return foreign();
      if (!d.Str(r.Handle)) return Bad("handle beyond the packet");
      if (r.Handle.size() > 256) return Bad("handle of %d bytes", r.Handle.size());
      return r;
    case kData: {
      if (expect != Expect::kData) return foreign();
      base::ByteView v;
      if (!d.Str(v)) return Bad("data beyond the packet");
      // Fewer bytes than asked are fine: with max_data 4, "123" passes and "12345" does not.
      if (v.size() > max_data)
        return Bad("%d bytes of data where %d were asked", v.size(), max_data);
      // An empty answer to a read would be asked again for ever.
      if (v.empty() && max_data > 0) return Bad("empty data reply");
      r.Data.assign(v.begin(), v.end());
      return r;
    }
    case kName: {
      if (expect != Expect::kNames && expect != Expect::kRealpath) return foreign();
      uint32_t count = 0;
      // The bound below divides the bytes left, since multiplying the count by 12 could wrap in 32
      // bits.
      if (!d.U32(count)) return Bad("name count beyond the packet");
      // Each name takes at least two lengths and the attribute flags.
      if (count > d.Left() / 12) return Bad("name count %d beyond the packet", count);
      if (expect == Expect::kRealpath && count != 1) return Bad("%d names for a path", count);
      // A listing ends with an end-of-file status, never with no names.
      if (count == 0) return Bad("empty name list");
      for (uint32_t i = 0; i < count; i++) {
        Entry e;
        // The long name is read to reach the attributes behind it and then dropped.
        std::string longname;
        if (!d.Str(e.Name) || !d.Str(longname)) return Bad("name beyond the packet");
        TRY(DecodeAttrs(d, e.Attributes));
        if (expect == Expect::kRealpath) {
          // A path may hold slashes, unlike the entry names below.
          if (e.Name.find('\0') != std::string::npos) return Bad("path holding NUL");
          r.Names.push_back(std::move(e));
          continue;
        }
        // An entry name is a single path component. The explicit length 2 keeps the NUL in the
        // searched set; as a plain C string it would end after the slash.
        if (e.Name.empty() ||
            e.Name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
          return Bad("entry name %q", e.Name);
        }
        // Dropped entries are counted, so a reply holding just these two gives no names but
        // Dropped 2, and is not an error.
        if (e.Name == "." || e.Name == "..") {
          r.Dropped++;
          continue;
        }
        r.Names.push_back(std::move(e));
      }
      return r;
    }
    case kAttrs:
      if (expect != Expect::kAttrs) return foreign();
      TRY(DecodeAttrs(d, r.Attributes));
      return r;
    default:
      return Bad("reply of unknown type %d", r.Type);
  }
}

// A version packet has no id: its number directly follows the type, so DecodeReply cannot read it.
base::Result<Version> DecodeVersion(base::ByteView body) {
  Decoder d(body);
  uint8_t type = 0;
  Version v;
  if (!d.U8(type) || type != kVersion)
    return Bad("%s packet where the version was due", TypeName(type));
  if (!d.U32(v.Number)) return Bad("version shorter than its number");
  if (v.Number != kVersion3) return Bad("server speaks version %d, not 3", v.Number);
  // Pairs run to the end of the body, with no count in front. They keep their order, and a name
  // without its data is an error.
  while (d.Left() > 0) {
    std::string name, data;
    if (!d.Str(name) || !d.Str(data)) return Bad("extension beyond the packet");
    v.Extensions.emplace_back(std::move(name), std::move(data));
  }
  return v;
}

// Meant for failures: kOK has no case here and would read "unknown status". The number is always
// in the text, so an unlisted code can still be told.
base::Error StatusError(uint32_t code, std::string_view message) {
  const char* text = "failure";
  switch (code) {
    case kEOF:
      text = "end of file";
      break;
    case kNoSuchFile:
      text = "no such file";
      break;
    case kPermissionDenied:
      text = "permission denied";
      break;
    case kFailure:
      text = "failure";
      break;
    case kBadMessage:
      text = "bad message";
      break;
    case 6:
      text = "no connection";
      break;
    case 7:
      text = "connection lost";
      break;
    case 8:
      text = "operation unsupported";
      break;
    default:
      text = "unknown status";
      break;
  }
  // The server's own text is shown quoted: it may hold anything.
  base::Error err = message.empty() ? base::Errorf("sftp: %s (%d)", text, code)
                                    : base::Errorf("sftp: %s (%d): %q", text, code, message);
  // The tags let callers test with base::Is instead of comparing text. Other codes get no tag and
  // are told apart by the StatusCode detail.
  if (code == kEOF) err = err.Tagged(base::ErrEOF);
  if (code == kNoSuchFile) err = err.Tagged(base::ErrNotExist);
  if (code == kPermissionDenied) err = err.Tagged(base::ErrPermission);
  return err.WithDetail(StatusCode{code});
}

}  // namespace wire
}  // namespace quarrix::sftp
