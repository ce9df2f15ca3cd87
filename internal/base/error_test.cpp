#include "internal/base/error.h"

#include <cerrno>

#include "internal/base/bytes.h"

#include <gtest/gtest.h>

namespace quarrix::base {
namespace {

const Error kSentinel("secret not found");

Result<int> Fails() { return Errorf("load identity: %w", kSentinel); }
Result<int> Passes() { return 7; }

Result<int> AddOne(bool fail) {
  int v = TRY(fail ? Fails() : Passes());
  return v + 1;
}

Status VoidChain(bool fail) {
  TRY(AddOne(fail));
  return Ok();
}

TEST(Error, WrappingKeepsCauseTestable) {
  Error e = Errorf("secure channel handshake: %w", Errorf("open: %w", kSentinel));
  EXPECT_EQ(e.Message(), "secure channel handshake: open: secret not found");
  EXPECT_TRUE(Is(e, kSentinel));
  EXPECT_FALSE(Is(e, ErrEOF));
  EXPECT_FALSE(Is(Error("secret not found"), kSentinel)) << "identity, not text, decides";
  EXPECT_TRUE(Is(Wrap(kSentinel, "get"), kSentinel));
  EXPECT_EQ(Wrap(kSentinel, "get").Message(), "get: secret not found");
}

TEST(Error, TryPropagatesAndUnwraps) {
  ASSERT_TRUE(AddOne(false));
  EXPECT_EQ(*AddOne(false), 8);
  auto r = AddOne(true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kSentinel));
  EXPECT_TRUE(VoidChain(false));
  EXPECT_FALSE(VoidChain(true));
}

TEST(Error, JoinKeepsBoth) {
  Error j = Join(Error("operation failed"), Errorf("audit: %w", ErrShortWrite));
  EXPECT_EQ(j.Message(), "operation failed\naudit: short write");
  EXPECT_TRUE(Is(j, ErrShortWrite));
  EXPECT_TRUE(Join(Ok(), Ok()));
  Status one = Join(Status(ErrEOF), Ok());
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Message(), "EOF");
}

TEST(Error, TaggedAndErrno) {
  Error p = PathError("open", "/x/y", ENOENT);
  EXPECT_EQ(p.Message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(Is(p, ErrNotExist));
  EXPECT_TRUE(Is(PathError("link", "/a", EEXIST), ErrExist));
  Error t = Error("boom").Tagged(ErrPermission);
  EXPECT_TRUE(Is(t, ErrPermission));
  EXPECT_EQ(t.Message(), "boom");
}

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  const Bytes b{0xde, 0xad};
  Case cases[] = {
      {Sprintf("encoded document is %d bytes, maximum is %d", size_t{65537}, 65536),
       "encoded document is 65537 bytes, maximum is 65536"},
      {Sprintf("invalid protocol frame size %d", uint32_t{4294967295u}),
       "invalid protocol frame size 4294967295"},
      {Sprintf("%d", int64_t{-5}), "-5"},
      {Sprintf("%s=%v", std::string("a"), true), "a=true"},
      {Sprintf("%q", std::string_view("a\"b\n\x01\xff")), "\"a\\\"b\\n\\x01\\xff\""},
      {Sprintf("%q", std::string("héllo")), "\"héllo\""},
      {Sprintf("%x|%X", b, 255u), "dead|FF"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%v", 1.5), "1.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace quarrix::base
