/*
 * Checks the decoding functions against bytes written out by hand, so that an error shared by
 * encoder and decoder cannot hide. Body appends raw fields, Names builds whole name lists on top
 * of it, and a table runs them through DecodeReply with the kind of answer expected. The other
 * tests cover the limits of packet length and version, and the text, tags and detail of status
 * errors.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/sftp/internal.h"

namespace quarrix::sftp::wire {
namespace {

// Reply bodies built by hand, independent of the encoder.
struct Body {
  // Starts at the type byte, without the length header, because the decoding functions take the
  // body alone.
  base::Bytes b;
  Body& U8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Body& U32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    return *this;
  }
  Body& Str(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
};

// Each entry gets an empty long name and no attribute flags, so it takes 12 bytes plus its name.
// One empty name therefore just meets the count bound, 12 / 12 = 1, and gets as far as the name
// check.
Body Names(std::initializer_list<std::string_view> names) {
  Body b;
  b.U8(104).U32(9).U32(static_cast<uint32_t>(names.size()));
  for (auto n : names) b.Str(n).Str("").U32(0);
  return b;
}

// One table for accepted and refused replies. Errors are matched by a part of their text and must
// also wrap ErrProtocol.
TEST(WireTest, DecodeReply) {
  struct Case {
    std::string name;
    Body body;
    Expect expect;
    uint32_t max_data;
    std::string want_error;  // part of the message; empty: accepted
  };
  Body attrs_short;
  attrs_short.U8(105).U32(9).U32(Attrs::kSize).U32(0);  // the size needs eight bytes
  // Announces 1000 pairs with no bytes behind the count, so the bound of 0 / 8 refuses it before a
  // pair is read.
  Body ext_beyond;
  ext_beyond.U8(105).U32(9).U32(Attrs::kExtended).U32(1000);
  Body unknown_flags;
  unknown_flags.U8(105).U32(9).U32(0x40);
  Body data_over;
  data_over.U8(103).U32(9).Str("12345");
  Body data_ok;
  data_ok.U8(103).U32(9).Str("1234");
  // Promises 100 bytes and holds one. Its case allows 1000, so the limit on data cannot be what
  // refuses it.
  Body data_beyond;
  data_beyond.U8(103).U32(9).U32(100).U8('x');
  Body name_count_beyond;
  name_count_beyond.U8(104).U32(9).U32(0x7fffffff);
  Body status_ok;
  status_ok.U8(101).U32(9).U32(0).Str("Success").Str("");
  // Just the code for "no such file". It is accepted although attributes were expected, since a
  // failure may answer any request.
  Body status_bare;
  status_bare.U8(101).U32(9).U32(2);
  Body status_cut;
  status_cut.U8(101).U32(9).U32(2).Str("No such file");  // the language tag is missing
  Body handle;
  handle.U8(102).U32(9).Str("h1");
  Body header_only;
  header_only.U8(101).U32(9);
  // The type can be read, but one byte is left where the id needs four.
  Body tiny;
  tiny.U8(101).U8(0);
  Body unknown_type;
  unknown_type.U8(77).U32(9);
  Body eof_to_stat;
  eof_to_stat.U8(101).U32(9).U32(1);

  // max_data matters only where a data reply is both sent and expected.
  const Case cases[] = {
      {"handle to open", handle, Expect::kHandle, 0, ""},
      {"data of the asked length", data_ok, Expect::kData, 4, ""},
      {"more data than asked", data_over, Expect::kData, 4, "5 bytes of data where 4 were asked"},
      {"data length beyond the packet", data_beyond, Expect::kData, 1000, "data beyond the packet"},
      {"names", Names({"a", ".", "b c", ".."}), Expect::kNames, 0, ""},
      {"name holding a slash", Names({"a/b"}), Expect::kNames, 0, "entry name \"a/b\""},
      {"name holding NUL", Names({std::string_view("a\0b", 3)}), Expect::kNames, 0,
       "entry name \"a\\x00b\""},
      {"empty name", Names({""}), Expect::kNames, 0, "entry name \"\""},
      {"empty name list", Names({}), Expect::kNames, 0, "empty name list"},
      {"name count beyond the packet", name_count_beyond, Expect::kNames, 0,
       "name count 2147483647 beyond the packet"},
      {"path with slashes", Names({"/home/u"}), Expect::kRealpath, 0, ""},
      {"two names for a path", Names({"/a", "/b"}), Expect::kRealpath, 0, "2 names for a path"},
      {"attributes shorter than their fields", attrs_short, Expect::kAttrs, 0,
       "attributes shorter than their fields"},
      {"extended count beyond the packet", ext_beyond, Expect::kAttrs, 0,
       "extended attribute count 1000 beyond the packet"},
      {"unknown attribute flags", unknown_flags, Expect::kAttrs, 0, "unknown attribute flags 0x40"},
      {"status OK to a status request", status_ok, Expect::kStatus, 0, ""},
      {"status without its texts", status_bare, Expect::kAttrs, 0, ""},
      {"status text beyond the packet", status_cut, Expect::kAttrs, 0,
       "status text beyond the packet"},
      {"status OK where data was due", status_ok, Expect::kData, 10, "status reply to a request"},
      {"end of file to a stat", eof_to_stat, Expect::kAttrs, 0, "status reply to a request"},
      {"handle to a write", handle, Expect::kStatus, 0, "handle reply to a request"},
      {"data to a directory read", data_ok, Expect::kNames, 0, "data reply to a request"},
      {"status shorter than its code", header_only, Expect::kStatus, 0, "status shorter"},
      {"shorter than type and id", tiny, Expect::kStatus, 0, "shorter than its type and id"},
      {"unknown type", unknown_type, Expect::kStatus, 0, "reply of unknown type 77"},
  };
  // A failing ASSERT ends the whole test, so later cases do not run; SCOPED_TRACE names the case
  // that stopped it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeReply(c.body.b, c.expect, c.max_data);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrProtocol));
    EXPECT_NE(r.error().Message().find(c.want_error), std::string::npos) << r.error().Message();
  }

  // The table shows only that this list is accepted; here the order of the kept names and the
  // count of dropped ones are checked.
  auto names = DecodeReply(Names({"a", ".", "b c", ".."}).b, Expect::kNames, 0);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->Names.size(), 2u);
  EXPECT_EQ(names->Names[0].Name, "a");
  EXPECT_EQ(names->Names[1].Name, "b c");
  EXPECT_EQ(names->Dropped, 2u);
}

TEST(WireTest, PacketLengthAndVersion) {
  EXPECT_TRUE(PacketLength(base::Bytes{0x00, 0x04, 0x00, 0x00}));  // 256 KiB exactly
  // 0x00040001 is 262145, one byte over the limit.
  auto over = PacketLength(base::Bytes{0x00, 0x04, 0x00, 0x01});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "sftp protocol error: packet of 262145 bytes exceeds 262144");
  // One less than the five bytes of type and id.
  EXPECT_FALSE(PacketLength(base::Bytes{0, 0, 0, 4}));

  Body v3;
  // Type 2, then version 3 with no id between them, then two name and data pairs.
  v3.U8(2).U32(3).Str("posix-rename@openssh.com").Str("1").Str("hardlink@openssh.com").Str("1");
  auto v = DecodeVersion(v3.b);
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_EQ(v->Extensions.size(), 2u);
  EXPECT_EQ(v->Extensions[1].first, "hardlink@openssh.com");

  // The neighbours of 3 on both sides: older and newer versions are refused alike.
  for (uint32_t number : {2u, 4u}) {
    Body b;
    b.U8(2).U32(number);
    auto bad = DecodeVersion(b.b);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(base::Is(bad.error(), ErrProtocol));
  }
  // The extension name has no data after it.
  Body cut;
  cut.U8(2).U32(3).Str("posix-rename@openssh.com");
  EXPECT_FALSE(DecodeVersion(cut.b));
}

TEST(WireTest, StatusErrors) {
  struct Case {
    uint32_t code;
    const base::Error* sentinel;
    std::string message;
  };
  const Case cases[] = {
      {1, &base::ErrEOF, "sftp: end of file (1)"},
      {2, &base::ErrNotExist, "sftp: no such file (2): \"No such file\""},
      {3, &base::ErrPermission, "sftp: permission denied (3): \"No such file\""},
      {4, nullptr, "sftp: failure (4): \"No such file\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Code 1 gets an empty message, to cover the form without quoted text.
    const base::Error e = StatusError(c.code, c.code == 1 ? "" : "No such file");
    EXPECT_EQ(e.Message(), c.message);
    for (const base::Error* s : {&base::ErrEOF, &base::ErrNotExist, &base::ErrPermission}) {
      // Works in both directions: the expected sentinel must match and the other two must not. For
      // code 4 the pointer is null, so none may match.
      EXPECT_EQ(base::Is(e, *s), s == c.sentinel);
    }
    // Must hold before the next line dereferences the result.
    ASSERT_TRUE(base::As<StatusCode>(e));
    EXPECT_EQ(base::As<StatusCode>(e)->Code, c.code);
  }
  // The server's text is shown, never interpreted.
  EXPECT_EQ(StatusError(4, "\x1b[31mred\n").Message(), "sftp: failure (4): \"\\x1b[31mred\\n\"");
}

}  // namespace
}  // namespace quarrix::sftp::wire
