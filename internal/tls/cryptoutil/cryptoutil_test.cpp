/*
 * Checks digests, signatures and certificate parsing against fixed answers and against each other.
 * Published vectors pin SHA-256 and Ed25519, while the file hashers are compared with Sha256 over
 * the same bytes held in memory, so that one-shot digest is the yardstick for the rest. The file
 * tests work on real temporary files, because symlinks, directories, descriptor offsets and short
 * files are what they exercise. The follower test also plays the writer, putting bytes in the file
 * before it reports them.
 */
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "internal/tls/cryptoutil/hashfollower.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/files.h"

namespace quarrix::tls::cryptoutil {
namespace {

// For literals known to be valid hex: the result is taken without a check.
base::Bytes Hex(std::string_view s) { return base::HexDecode(s).value(); }

TEST(SHA256, KnownAnswerAndParts) {
  EXPECT_EQ(base::HexEncode(Sha256(base::AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Splitting the input over Update and UpdateByte must not change the digest, since the hasher
  // sees one stream of bytes.
  Digest256 parts = Sha256Hasher().Update("a").UpdateByte('b').Update("c").Final();
  EXPECT_EQ(parts, Sha256(base::AsBytes("abc")));
}

// Files hashed in chunks give the digest of their whole content.
TEST(HashFile, DigestOfWholeFileAndOfItsStart) {
  char tmpl[] = "/tmp/quarrix-hash-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const auto cleanup = [&] { ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0); };
  // Past one 64 KiB chunk, and not a multiple of it.
  base::Bytes big(3 * 65536 + 5);
  // The first term alone repeats every 256 bytes, which would make all full chunks equal and hide
  // a chunk read twice or out of order. The second term shifts them: byte 0 is 0, but byte 65536
  // is 261 mod 256, which is 5.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7 + i / 251);
  const auto put = [&](const std::string& name, base::ByteView data) {
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + name, data));
  };
  put("big", big);
  put("empty", {});
  ASSERT_EQ(::symlink((dir + "/big").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);

  struct Case {
    const char* name;
    bool follow;
    base::ByteView want;   // when no error is wanted
    const base::Error* error;
  };
  // The same link appears twice, so only the follow flag decides between the target's digest and
  // ErrSymlink. The directory is opened with follow set, which shows that the refusal comes from
  // its type and not from a link.
  const Case cases[] = {
      {"big", false, big, nullptr},
      {"empty", false, {}, nullptr},
      {"link", true, big, nullptr},
      {"link", false, {}, &base::ErrSymlink},
      {"sub", true, {}, &base::ErrNotRegular},
  };
  for (const Case& c : cases) {
    auto got = HashFile(dir + "/" + c.name, c.follow);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, Sha256(c.want)) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(base::Is(got.error(), *c.error)) << c.name << ": " << got.error().Message();
    }
  }

  // A limit hashes only the file's start and leaves the descriptor's offset alone.
  base::UniqueFd fd(::open((dir + "/big").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.Valid());
  ASSERT_EQ(::lseek(fd.Get(), 10, SEEK_SET), 10);
  // The limits stand at the chunk's edges: nothing, exactly one chunk, one chunk plus a read of a
  // single byte, and far more than the 196613 bytes the file holds. The last must stop at the end
  // of the file without an error.
  for (int64_t limit : {int64_t{0}, int64_t{65536}, int64_t{65537}, int64_t{1} << 30}) {
    auto got = HashFd(fd.Get(), limit);
    ASSERT_TRUE(got) << limit;
    const size_t n = static_cast<size_t>(std::min<int64_t>(limit, static_cast<int64_t>(big.size())));
    EXPECT_EQ(*got, Sha256(base::ByteView(big).first(n))) << limit;
  }
  // Still 10, where the test put it: HashFd reads by explicit position, so it starts at byte 0
  // whatever the offset is and never moves it.
  EXPECT_EQ(::lseek(fd.Get(), 0, SEEK_CUR), 10);
  cleanup();
}

// The follower's digest covers exactly the bytes reported written, however
// they were reported (a prefix already there, pieces smaller and larger than
// its reads, repeats); bytes the file lacks fail Final instead of hashing
// short.
TEST(FileHashFollower, DigestOfWhatWasWrittenOrTheReadError) {
  char tmpl[] = "/tmp/quarrix-follow-XXXXXX";
  // The name is removed as soon as the file is open, so the file lives only as long as its
  // descriptor and needs no cleanup on any way out of the test.
  base::UniqueFd fd(::mkstemp(tmpl));
  ASSERT_TRUE(fd.Valid());
  ::unlink(tmpl);
  // Past one of the follower's 1 MiB reads, and not a multiple of it.
  base::Bytes data((1 << 20) * 2 + 12345);
  // As in the test above, the second term makes the follower's full reads differ: the second one
  // starts with 2060 mod 256, which is 12, and not with 0.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13 + i / 509);
  const int64_t size = static_cast<int64_t>(data.size());

  struct Case {
    const char* name;
    int64_t prefix;                // in the file before the follower starts
    std::vector<int64_t> reports;  // Written after each, in order
    int64_t final_end;
    bool want_error;
  };
  // In the second case the report of 1000 adds nothing to the prefix, 70000 writes 69000 bytes,
  // its repeat writes none, and 1 << 20 writes 978576. The last report stops one byte short of
  // size, so that byte reaches the follower through Final alone.
  const Case cases[] = {
      {"all at the end", 0, {}, size, false},
      {"a prefix, then pieces", 1000, {1000, 70000, 70000, 1 << 20, size - 1}, size, false},
      {"reports going back are ignored", 0, {size / 2, 10, size}, size, false},
      {"an empty file", 0, {}, 0, false},
      {"past the file's end", 0, {size}, size + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one file, so each starts by emptying it; bytes left by the case before would
    // hide a read past what was written.
    ASSERT_EQ(::ftruncate(fd.Get(), 0), 0);
    ASSERT_EQ(::pwrite(fd.Get(), data.data(), c.prefix, 0), c.prefix);
    FileHashFollower follower(fd.Get());
    int64_t written = c.prefix;
    for (int64_t r : c.reports) {
      // The bytes go into the file before Written names them, as the follower may read them the
      // moment it is told. A report at or below written adds no bytes but is still passed on.
      if (r > written) {
        ASSERT_EQ(::pwrite(fd.Get(), data.data() + written, r - written, written), r - written);
        written = r;
      }
      follower.Written(r);
    }
    // Writes what no report covered, leaving Final to announce it. An end past size is left out
    // because the file must stay one byte short for the error case.
    if (c.final_end <= size && c.final_end > written) {
      ASSERT_EQ(::pwrite(fd.Get(), data.data() + written, c.final_end - written, written),
                c.final_end - written);
    }
    auto got = follower.Final(c.final_end);
    if (c.want_error) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), base::ErrUnexpectedEOF)) << got.error().Message();
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, Sha256(base::ByteView(data).first(static_cast<size_t>(c.final_end))));
    }
  }

  // Dropped without Final while it may still be reading: it stops and joins.
  ASSERT_EQ(::pwrite(fd.Get(), data.data(), data.size(), 0), size);
  {
    FileHashFollower follower(fd.Get());
    follower.Written(size);
  }
}

// RFC 8032 section 7.1, test 2: catches a pre-hash or context mode slipping in.
TEST(Ed25519, RFC8032Vector) {
  auto key =
      Ed25519FromSeed(Hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
  ASSERT_TRUE(key);
  EXPECT_EQ(base::HexEncode(RawPublicKey(key->get()).value()),
            "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  base::Bytes msg = Hex("72");
  auto sig = Ed25519Sign(key->get(), msg);
  ASSERT_TRUE(sig);
  // Ed25519 signatures are deterministic, so the exact bytes can be compared.
  EXPECT_EQ(base::HexEncode(*sig),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  // Verifies with a key rebuilt from the 32 public bytes alone, then again after one bit of the
  // signature has been flipped.
  auto pub = Ed25519FromPublic(RawPublicKey(key->get()).value());
  ASSERT_TRUE(pub);
  EXPECT_TRUE(Ed25519Verify(pub->get(), msg, *sig));
  (*sig)[0] ^= 1;
  EXPECT_FALSE(Ed25519Verify(pub->get(), msg, *sig));
}

TEST(MLDSA65, SeedDeterminesKeyAndContextBindsSignature) {
  base::Bytes seed(kMLDSA65SeedSize, 7);
  auto a = MLDSA65FromSeed(seed);
  auto b = MLDSA65FromSeed(seed);
  ASSERT_TRUE(a && b);
  base::Bytes pub = RawPublicKey(a->get()).value();
  EXPECT_EQ(pub.size(), kMLDSA65PublicKeySize);
  EXPECT_EQ(pub, RawPublicKey(b->get()).value());

  base::Bytes msg = base::ToBytes("message");
  // The two calls have identical inputs, so any difference between the signatures comes from the
  // randomness mixed into signing. Both must still verify below.
  auto s1 = MLDSA65Sign(a->get(), msg, base::AsBytes("ctx"));
  auto s2 = MLDSA65Sign(a->get(), msg, base::AsBytes("ctx"));
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->size(), kMLDSA65SignatureSize);
  EXPECT_NE(*s1, *s2) << "signing is hedged";

  auto verifier = MLDSA65FromPublic(pub);
  ASSERT_TRUE(verifier);
  EXPECT_TRUE(MLDSA65Verify(verifier->get(), msg, base::AsBytes("ctx"), *s1));
  EXPECT_TRUE(MLDSA65Verify(verifier->get(), msg, base::AsBytes("ctx"), *s2));
  // Each refusal changes one input only: first the context, then a single letter's case in the
  // message.
  EXPECT_FALSE(MLDSA65Verify(verifier->get(), msg, base::AsBytes("other"), *s1));
  EXPECT_FALSE(MLDSA65Verify(verifier->get(), base::AsBytes("messagE"), base::AsBytes("ctx"), *s1));
}

TEST(Certificate, ParseRefusesGarbage) {
  EXPECT_FALSE(ParseCertificate(base::ToBytes("not a certificate")));
  EXPECT_FALSE(ParseCertificate({}));
}

}  // namespace
}  // namespace quarrix::tls::cryptoutil
