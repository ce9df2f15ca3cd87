/*
 * Tests errors as values: identity through wrapping, tagging, joining and copying, early return
 * through TRY, typed details, and the formatting verbs behind the messages. kSentinel is the
 * shared probe, and Fails, Passes, AddOne and VoidChain form a call chain that carries it upward.
 * Several tests pair Message with Is, because text and identity are kept separately and either can
 * break alone.
 */
#include "internal/base/error.h"

#include <cerrno>

#include "internal/base/bytes.h"

#include <gtest/gtest.h>

namespace quarrix::base {
namespace {

constinit const Error kSentinel{Sentinel{}, "secret not found"};

// A global that wraps a sentinel defined after it in the same file: dynamic
// initialisation runs in order of definition, so this only works because the
// sentinel is constant-initialised.
extern const Error kLateSentinel;
const Error kEarlyWrap = Wrap(kLateSentinel, "early");
constinit const Error kLateSentinel{Sentinel{}, "late"};

Result<int> Fails() { return Errorf("load identity: %w", kSentinel); }
Result<int> Passes() { return 7; }

Result<int> AddOne(bool fail) {
  // With fail false v is 7 and the result is 8. With fail true TRY returns from AddOne at once, so
  // the addition does not run.
  int v = TRY(fail ? Fails() : Passes());
  return v + 1;
}

Status VoidChain(bool fail) {
  // The int is discarded; on failure the same error moves from a Result<int> into a Status.
  TRY(AddOne(fail));
  return Ok();
}

TEST(Error, WrappingKeepsCauseTestable) {
  // The sentinel sits two causes deep, so Is has to follow the chain and not just look at the
  // outer error.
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
  // A joined error has no cause of its own; the sentinel is reached through its second member and
  // that member's cause.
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

TEST(Error, SentinelsAreReadyDuringStaticInit) {
  EXPECT_EQ(kEarlyWrap.Message(), "early: late");
  EXPECT_TRUE(Is(kEarlyWrap, kLateSentinel));
  // Copies of a sentinel keep its identity and text.
  Error copy = kLateSentinel;
  // copy lives at another address but still holds that of kLateSentinel, which is what gets
  // compared.
  EXPECT_TRUE(Is(copy, kLateSentinel));
  EXPECT_FALSE(Is(copy, kSentinel));
  EXPECT_EQ(copy.Message(), "late");
  // Tagging turns the copy into a dynamic error with its own node, so the sentinel's identity
  // survives as a tag.
  Error tagged = copy.Tagged(ErrPermission);
  EXPECT_TRUE(Is(tagged, kLateSentinel));
  EXPECT_TRUE(Is(tagged, ErrPermission));
}

TEST(Error, ErrorfWrapsTheArgumentThatPercentWFormats) {
  const Error a("first");
  struct Case {
    Error err;
    std::string message;
    bool wraps_a, wraps_sentinel;
  };
  // In the first case %v takes argument 0 and %w argument 1, so just the second error becomes the
  // cause; swapping the verbs changes the cause but not the text. In the last case %w falls on a
  // string, and kSentinel at index 1 is not picked in its place.
  const Case cases[] = {
      {Errorf("%v then %w", a, kSentinel), "first then secret not found", false, true},
      {Errorf("%w then %v", a, kSentinel), "first then secret not found", true, false},
      {Errorf("100%% %d %s: %w", 3, "x", kSentinel), "100% 3 x: secret not found", false, true},
      {Errorf("%v and %v", a, kSentinel), "first and secret not found", false, false},
      // %w over a non-error wraps nothing.
      {Errorf("%w: %v", "text", kSentinel), "text: secret not found", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.err.Message(), c.message);
    EXPECT_EQ(Is(c.err, a), c.wraps_a);
    EXPECT_EQ(Is(c.err, kSentinel), c.wraps_sentinel);
  }
}

// A type made for this test: As matches a detail by its exact type, so the lookup for int below
// finds nothing.
struct HTTPStatusDetail {
  int code;
};

TEST(Error, AsFindsTypedDetailThroughCausesAndJoins) {
  const Error refused = Error("upgrade refused").WithDetail(HTTPStatusDetail{401});
  EXPECT_EQ(refused.Message(), "upgrade refused");
  const Error wrapped = Errorf("dial relay: %w", Errorf("handshake: %w", refused));
  ASSERT_TRUE(As<HTTPStatusDetail>(wrapped));
  EXPECT_EQ(As<HTTPStatusDetail>(wrapped)->code, 401);
  EXPECT_TRUE(Is(wrapped, refused)) << "a detail keeps the identity";

  const Error joined = Join(Error("operation"), wrapped);
  ASSERT_TRUE(As<HTTPStatusDetail>(joined));
  EXPECT_EQ(As<HTTPStatusDetail>(joined)->code, 401);

  EXPECT_FALSE(As<HTTPStatusDetail>(Errorf("x: %w", ErrEOF)));
  EXPECT_FALSE(As<int>(wrapped)) << "only the asked type matches";
  // The detail on the outermost error wins over one deeper down.
  EXPECT_EQ(As<HTTPStatusDetail>(Wrap(refused, "x").WithDetail(HTTPStatusDetail{503}))->code, 503);
  // A sentinel can carry a detail without losing its identity.
  const Error s = ErrEOF.WithDetail(HTTPStatusDetail{1});
  EXPECT_TRUE(Is(s, ErrEOF));
  EXPECT_EQ(As<HTTPStatusDetail>(s)->code, 1);
}

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  // Bytes print under %x as two digits each, so this gives dead. The table also holds %d without
  // an argument, which leaves a marker in the text instead of failing.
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
