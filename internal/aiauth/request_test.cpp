/*
 * Checks which AI requests and settings are accepted, the exact message for each refusal, and how
 * a request becomes a digest. Most cases start from a request built by Op, change one thing
 * through With, and then call Validate or Digest on the result. The envelope cases instead start
 * from raw JSON and go through StrictJSON. The tests share no state and need no order among
 * themselves, but several expected messages depend on the order of checks inside Validate.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/aiauth/internal.h"
#include "internal/aiauth/test_support.h"
#include "internal/aiauth/types.h"
#include "internal/base/encoding.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::aiauth {
namespace {

using testing::Op;

// Takes the request by value, so the change lands on a copy. The digest test relies on this to
// derive many variants from one unchanged base.
Request With(Request r, const std::function<void(Request&)>& f) {
  f(r);
  return r;
}

// When a request breaks several rules, the expected message is that of the check that runs first.
// A file.write with stdin and a timeout of -5 must report the stdin, and a 257-byte target on
// devices must report its size before devices refuses targets at all. Reordering the checks in
// Validate therefore breaks cases here even if the same requests are still refused.
TEST(RequestValidate, Table) {
  // Exactly the longest argument accepted; the case that appends one more byte is refused. The
  // lambdas capture it by reference, which works because With runs them while the table is being
  // built.
  const std::string big_arg(16384, 'a');
  struct Case {
    const char* name;
    Request req;
    std::string want;  // empty: passes
  };
  // Limits are tested in pairs, the last accepted value beside the first refused one, such as 64
  // and 65 arguments. A timeout of 0 passes although the message names 1–1800. Strings holding a
  // NUL are built with an explicit length, since a plain literal would be cut at the NUL and test
  // nothing.
  const Case cases[] = {
      {"devices", Op("devices", ""), ""},
      {"devices with target", Op("devices"), "devices does not accept a target"},
      {"devices with long target first fails on size", Op("devices", std::string(257, 'x')),
       "invalid device or path"},
      {"timeout 0", With(Op("inspect"), [](Request& r) { r.TimeoutSeconds = 0; }), ""},
      {"timeout 1800", With(Op("inspect"), [](Request& r) { r.TimeoutSeconds = 1800; }), ""},
      {"timeout 1801", With(Op("inspect"), [](Request& r) { r.TimeoutSeconds = 1801; }),
       "timeout must be 1–1800 seconds"},
      {"timeout -1", With(Op("inspect"), [](Request& r) { r.TimeoutSeconds = -1; }),
       "timeout must be 1–1800 seconds"},
      {"path 4096", With(Op("file.read"), [](Request& r) { r.Path = std::string(4096, 'p'); }), ""},
      {"path 4097", With(Op("file.read"), [](Request& r) { r.Path = std::string(4097, 'p'); }),
       "invalid device or path"},
      {"path NUL", With(Op("file.read"), [](Request& r) { r.Path = std::string("/a\0b", 4); }),
       "invalid device or path"},
      {"path bad UTF-8", With(Op("file.read"), [](Request& r) { r.Path = "/a\xff"; }),
       "invalid device or path"},
      {"unknown operation", Op("shell"), "operation is not available through AI authorization"},
      {"operation case", Op("Exec"), "operation is not available through AI authorization"},
      {"no instance", Op("inspect", ""), "exact device instance required"},
      {"exec 64 args", With(Op("exec"), [](Request& r) { r.Argv.assign(64, "a"); }), ""},
      {"exec 65 args", With(Op("exec"), [](Request& r) { r.Argv.assign(65, "a"); }),
       "exec requires 1–64 arguments"},
      {"exec no args", With(Op("exec"), [](Request& r) { r.Argv.clear(); }),
       "exec requires 1–64 arguments"},
      {"exec empty second", With(Op("exec"), [](Request& r) { r.Argv = {"ls", ""}; }), ""},
      {"exec empty first", With(Op("exec"), [](Request& r) { r.Argv = {"", "ls"}; }),
       "invalid command argument"},
      {"exec arg 16384", With(Op("exec"), [&](Request& r) { r.Argv = {big_arg}; }), ""},
      {"exec arg 16385", With(Op("exec"), [&](Request& r) { r.Argv = {big_arg + "a"}; }),
       "invalid command argument"},
      {"exec arg NUL", With(Op("exec"), [](Request& r) { r.Argv = {std::string("a\0", 2)}; }),
       "invalid command argument"},
      {"argv on inspect", With(Op("inspect"), [](Request& r) { r.Argv = {"ls"}; }),
       "arguments only apply to exec"},
      {"file without path", With(Op("file.list"), [](Request& r) { r.Path.clear(); }),
       "file path required"},
      {"path on exec", With(Op("exec"), [](Request& r) { r.Path = "/x"; }),
       "path only applies to file operations"},
      {"stdin on exec", With(Op("exec"), [](Request& r) { r.Stdin = {1, 2}; }), ""},
      {"stdin 2 MiB + 1",
       With(Op("exec"), [](Request& r) { r.Stdin.assign(2 * 1024 * 1024 + 1, 'a'); }),
       "stdin is limited to 2 MiB and only applies to exec"},
      {"stdin on write comes first",
       With(Op("file.write"), [](Request& r) { r.Stdin = {1}; r.TimeoutSeconds = -5; }),
       "stdin is limited to 2 MiB and only applies to exec"},
      {"stdin on unknown operation", With(Op("nope"), [](Request& r) { r.Stdin = {1}; }),
       "stdin is limited to 2 MiB and only applies to exec"},
      {"upload 32 MiB",
       With(Op("file.upload"), [](Request& r) { r.Data.assign(32 * 1024 * 1024, 0); }), ""},
      {"upload 32 MiB + 1",
       With(Op("file.upload"), [](Request& r) { r.Data.assign(32 * 1024 * 1024 + 1, 0); }),
       "file exceeds transfer limit"},
      {"content 2 MiB + 1",
       With(Op("file.write"), [](Request& r) { r.Content.assign(2 * 1024 * 1024 + 1, 'a'); }),
       "file exceeds transfer limit"},
      {"read with NUL content: the UTF-8 check comes first",
       With(Op("file.read"), [](Request& r) { r.Content = std::string("a\0", 2); }),
       "file write requires UTF-8 text without NUL bytes"},
      {"write with bad UTF-8", With(Op("file.write"), [](Request& r) { r.Content = "\xc3"; }),
       "file write requires UTF-8 text without NUL bytes"},
      {"read with content", With(Op("file.read"), [](Request& r) { r.Content = "x"; }),
       "content and expected hash only apply to write"},
      {"data on write", With(Op("file.write"), [](Request& r) { r.Data = {1}; }),
       "binary data only applies to upload"},
      {"hash on read",
       With(Op("file.read"), [](Request& r) { r.ExpectedSHA256 = std::string(64, 'a'); }),
       "content and expected hash only apply to write"},
      {"upper-case hash",
       With(Op("file.write"), [](Request& r) { r.ExpectedSHA256 = std::string(64, 'A'); }), ""},
      {"62-digit hash",
       With(Op("file.write"), [](Request& r) { r.ExpectedSHA256 = std::string(62, 'a'); }),
       "expected hash must be SHA-256"},
      {"non-hex hash",
       With(Op("file.write"), [](Request& r) { r.ExpectedSHA256 = std::string(64, 'g'); }),
       "expected hash must be SHA-256"},
      {"overwrite on upload", With(Op("file.upload"), [](Request& r) { r.Overwrite = true; }), ""},
      {"overwrite on write", With(Op("file.write"), [](Request& r) { r.Overwrite = true; }),
       "overwrite only applies to upload"},
      {"approval id anywhere", With(Op("devices", ""), [](Request& r) { r.ApprovalID = "x"; }),
       ""},
  };
  for (const Case& c : cases) {
    auto s = c.req.Validate();
    if (c.want.empty()) {
      // The message is evaluated only when the expectation fails, so error() is not called on a
      // status that passed.
      EXPECT_TRUE(s) << c.name << ": " << s.error().Message();
    } else {
      EXPECT_FALSE(s) << c.name;
      // EXPECT_FALSE does not stop the test, so a request that wrongly passes still gets here. It
      // has no error to read, and the remaining cases should still run.
      if (!s) {
        EXPECT_EQ(s.error().Message(), c.want) << c.name;
      }
    }
  }
}

// An operation moved from one list to the other, or a new one that changes something, needs its
// entry here changed too.
TEST(RequestMutation, ChangingOperations) {
  for (const char* op : {"exec", "file.write", "file.upload"}) EXPECT_TRUE(Op(op).Mutation()) << op;
  for (const char* op : {"devices", "inspect", "file.list", "file.read", "file.download"}) {
    EXPECT_FALSE(Op(op).Mutation()) << op;
  }
}

// The digest is the hex SHA-256 of the request's JSON, so field order, escaping and spacing all
// count. A change to any of them gives the same request a different digest.
TEST(RequestDigest, BytesInTableOrderWithSafeEscapes) {
  Request r;
  r.Stdin = {'h', 'i'};
  r.Operation = "exec";
  r.Instance = "d<1>&";
  r.Argv = {"sh", "-c", "echo \"\u2028\"\n"};
  r.TimeoutSeconds = 7;
  r.ApprovalID = "ignored";
  // The two literals join without a space between them. The bytes h and i become aGk= in Base64,
  // fields left unset do not appear, and neither does the approval ID although it was set.
  const std::string want =
      R"({"stdin":"aGk=","operation":"exec","instance":"d\u003c1\u003e\u0026",)"
      R"("argv":["sh","-c","echo \"\u2028\"\n"],"timeout_seconds":7})";
  EXPECT_EQ(r.Digest(), base::HexEncode(tls::cryptoutil::Sha256(base::AsBytes(want))));
}

TEST(RequestDigest, OnlyApprovalIDIsIgnored) {
  const Request base = With(Op("file.upload"), [](Request& r) { r.Data = {1, 2, 3}; });
  const std::string d = base.Digest();
  // SHA-256 gives 32 bytes, written as two hex digits each.
  EXPECT_EQ(d.size(), 64u);
  EXPECT_EQ(With(base, [](Request& r) { r.ApprovalID = "abc"; }).Digest(), d);
  // Each change is applied to a fresh copy of the base, so one cannot hide another. Each must also
  // differ from what Op sets, or the digests would rightly be equal.
  const std::function<void(Request&)> changes[] = {
      [](Request& r) { r.TimeoutSeconds = 1; }, [](Request& r) { r.Overwrite = true; },
      [](Request& r) { r.Data.push_back(4); },  [](Request& r) { r.Path += "x"; },
      [](Request& r) { r.Instance += "x"; },
  };
  for (const auto& f : changes) EXPECT_NE(With(base, f).Digest(), d);
}

TEST(StrictJSON, Envelope) {
  struct Case {
    const char* body;
    bool ok;
  };
  // Keys match whatever their case, so "code" and "Code" together count as a duplicate and are
  // refused, as are unknown keys at either level. A null is accepted for a field. Numbers must be
  // plain integers: 1e2 is refused although it equals 100, and 9223372036854775808 is one more
  // than a signed 64-bit integer can hold. A second value after the envelope is refused too.
  const Case cases[] = {
      {R"({"code":"c","request":{"operation":"devices"}})", true},
      {R"({"Code":"c","REQUEST":{"Operation":"devices"}})", true},
      {R"({"code":"c","request":{"operation":"devices"},"extra":1})", false},
      {R"({"code":"c","request":{"operation":"devices","approval":"x"}})", false},
      {R"({"code":"c","Code":"d","request":{}})", false},
      {R"({"code":"c","request":{"operation":"devices","Operation":"exec"}})", false},
      {R"({"code":"c","request":{"stdin":"aGk"}})", false},   // unpadded Base64
      {R"({"code":"c","request":{"stdin":"aGk="}})", true},
      {R"({"code":"c","request":{"timeout_seconds":1.5}})", false},
      {R"({"code":"c","request":{"timeout_seconds":1e2}})", false},
      {R"({"code":"c","request":{"timeout_seconds":9223372036854775808}})", false},
      {R"({"code":"c","request":{"argv":"ls"}})", false},
      {R"({"code":null,"request":{"argv":null,"operation":null}})", true},
      {R"({"code":"c"} {})", false},
      {"{\"code\":\"\xff\"}", false},
  };
  for (const Case& c : cases) {
    // A new envelope for each case, so nothing read from an earlier body carries over.
    Envelope env;
    auto s = StrictJSON(base::AsBytes(c.body), env);
    EXPECT_EQ(bool(s), c.ok) << c.body << (s ? "" : ": " + s.error().Message());
  }
  Envelope env;
  // Acceptance alone would not show that oddly cased keys reach their fields, so the values are
  // read back. ASSERT stops the test here if parsing fails, as the checks below would then compare
  // unfilled fields.
  ASSERT_TRUE(StrictJSON(base::AsBytes(R"({"CODE":"x","request":{"OPERATION":"exec","Stdin":"aGk="}})"),
                         env));
  EXPECT_EQ(env.Code, "x");
  EXPECT_EQ(env.Request.Operation, "exec");
  EXPECT_EQ(env.Request.Stdin, (base::Bytes{'h', 'i'}));
}

TEST(Settings, NormalizedAndValidate) {
  // Zero hours stands for the default and normalizes to 3, while 8760 (365 days of 24 hours) is
  // kept. The extra parentheses keep the macro from splitting its arguments at the commas inside
  // the braces.
  EXPECT_EQ((Settings{true, 0}.Normalized()), (Settings{true, 3}));
  EXPECT_EQ((Settings{false, 8760}.Normalized()), (Settings{false, 8760}));
  // Zero also passes Validate without being normalized first, though the refusal message gives the
  // range as 1–8760.
  EXPECT_TRUE((Settings{true, 0}.Validate()));
  EXPECT_TRUE((Settings{true, 8760}.Validate()));
  // The nearest values outside the accepted range on either side.
  for (int64_t h : {-1, 8761}) {
    auto s = Settings{true, h}.Validate();
    ASSERT_FALSE(s) << h;
    EXPECT_EQ(s.error().Message(), "default authorization duration must be 1–8760 hours");
  }
}

}  // namespace
}  // namespace quarrix::aiauth
