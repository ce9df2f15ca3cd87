/*
 * Builds signed update documents in memory and checks what verifyChannel, VerifyChannel and
 * AllowedURL accept or refuse, down to the error text. A case starts from GoodChannel, which Feed
 * wraps with a matching manifest, and a change to one part then decides which check should fail.
 * Feed::Document takes the digest and signs last, so earlier changes are still covered by the
 * signature, while edit_envelope alters the document after signing. FeedTest supplies a fresh key
 * and points TMPDIR at a private directory, where leftovers from verification can be counted.
 */
#include "internal/desktopupdate/feed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/desktopupdate/internal.h"
#include "internal/release/keys.h"
#include "internal/release/release.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::desktopupdate {
namespace {

namespace cu = tls::cryptoutil;
namespace fs = std::filesystem;

// Sixty-four hex digits, the form of a SHA-256. Feeds verify with this made-up value, so at that
// stage the digest's form counts and not a kit's content.
const std::string kDigest(64, 'a');

// The baseline that cases change one field at a time. Its sequence, 102, lies above the floor of
// 61, and the digests use different letters, so a mix-up between the fields shows when whole
// channels are compared.
Channel GoodChannel() {
  return {.Schema = std::string(kChannelSchema),
          .Version = "0.12.51",
          .Sequence = 102,
          .KitURL = "https://update.sorvenet.app/kits/0.12.51.zip",
          .KitSHA256 = kDigest,
          .KitSize = 1 << 20,
          .AppSHA256 = std::string(64, 'b'),
          .CLISHA256 = std::string(64, 'c'),
          .NotesURL = "https://update.sorvenet.app/notes/0.12.51"};
}

// The parts of one feed document, each open to change before it is put
// together and signed.
struct Feed {
  std::string payload;  // the announcement's text
  release::Manifest manifest;
  // Borrowed, not owned: the key has to stay alive until Document has signed with it.
  EVP_PKEY* signer = nullptr;
  std::function<void(Envelope&)> edit_envelope;

  // The manifest copies version and sequence from ch at this point. A later change to f.manifest
  // therefore makes the two disagree, while a change to ch beforehand reaches both.
  explicit Feed(EVP_PKEY* key, const Channel& ch = GoodChannel()) : signer(key) {
    payload = base::ToJSON(ch);
    manifest = {.Format = std::string(release::kManifestFormat),
                .Component = std::string(kChannelComponent),
                .Version = ch.Version,
                .Sequence = ch.Sequence,
                .GOOS = std::string(kChannelGOOS),
                .GOARCH = std::string(kChannelGOARCH),
                .CreatedUnix = 1765000000};
  }

  // Works on a copy of the manifest and fills in size and digest from the payload as it now
  // stands. A case that edits payload thus still gets a matching, validly signed manifest, and
  // verification gets as far as the payload's own content.
  std::string Document() const {
    release::Manifest m = manifest;
    m.Size = static_cast<int64_t>(payload.size());
    m.SHA256 = base::HexEncode(cu::Sha256(base::AsBytes(payload)));
    // The signature covers these exact bytes, indentation and final newline included, so the same
    // text is what goes into the envelope.
    const std::string text = base::ToJSONIndent(m, "", "  ") + "\n";
    Envelope env{.Payload = base::Base64Encode(base::AsBytes(payload)),
                 .Manifest = base::Base64Encode(base::AsBytes(text)),
                 .Signature = *release::SignManifest(signer, text)};
    // Runs after signing, so a payload replaced here no longer fits the signed digest.
    if (edit_envelope) edit_envelope(env);
    return base::ToJSON(env);
  }
};

class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new key pair for each test; pem is the public half that verifyChannel is given, and key
    // signs the feeds.
    key = std::move(*cu::Ed25519Generate());
    pem = *release::MarshalPublicKeyPEM(key.get());
    // Every verification makes its directory here, so the test can see
    // that none is left behind.
    char tmpl[] = "/tmp/quarrix-feed-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, which is why tmpl is a writable array and is
    // copied to tmp only afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp = tmpl;
    const char* old = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer getenv returned. The optional keeps
    // an unset variable apart from one set to an empty string.
    if (old != nullptr) old_tmpdir = old;
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  void TearDown() override {
    // TMPDIR belongs to the whole process, so it is put back before the directory it names is
    // removed; later tests would otherwise inherit a path that is gone.
    if (old_tmpdir) {
      ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(tmp);
  }

 public:
  // Counts direct entries without descending, which is enough to notice a directory that was not
  // removed.
  size_t LeftInTmp() const {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(tmp), fs::directory_iterator()));
  }

  // Public because the case functions reach these members through a FeedTest reference, which
  // protected access from a TEST_F subclass would not allow.
  cu::PKey key;
  std::string pem;
  fs::path tmp;
  std::optional<std::string> old_tmpdir;
};

// One table for the acceptance limits and the refusals. The effective minimum is the larger of the
// caller's value and 61: sequence 60 fails with minimum 0 or 1 and the message names 61, while
// minimum 150 refuses sequence 102 and names 150.
TEST_F(FeedTest, VerifyChannelCases) {
  struct Case {
    const char* name;
    std::function<std::string(FeedTest&)> document;
    uint64_t min = 61;
    std::string want;  // empty: verifies
  };
  // Edits the channel before Feed is built, so the manifest follows: a sequence set to 60 here is
  // 60 in both places, and the minimum is what refuses it.
  auto with_channel = [](std::function<void(Channel&)> edit) {
    return [edit](FeedTest& t) {
      Channel ch = GoodChannel();
      edit(ch);
      return Feed(t.key.get(), ch).Document();
    };
  };
  // Edits the finished Feed, so the parts can contradict each other: a manifest sequence of 103
  // against the announcement's 102 gives an invalid target.
  auto with_feed = [](std::function<void(Feed&)> edit) {
    return [edit](FeedTest& t) {
      Feed f(t.key.get());
      edit(f);
      return f.Document();
    };
  };
  // JSON allows trailing spaces, so padding changes only the length: 65536 bytes verify and 65537
  // do not. The size must not be below the document's own length, or the unsigned subtraction
  // wraps.
  auto padded_to = [](size_t size) {
    return [size](FeedTest& t) {
      std::string doc = Feed(t.key.get()).Document();
      return doc + std::string(size - doc.size(), ' ');
    };
  };
  const Case cases[] = {
      {"valid feed", with_channel([](Channel&) {})},
      {"document of exactly 64 KiB", padded_to(65536)},
      {"document one byte over", padded_to(65537), 61, "update metadata too large"},
      {"sequence 60 with minimum 0", with_channel([](Channel& c) { c.Sequence = 60; }), 0,
       "release sequence 60 is below required minimum 61"},
      {"sequence 60 with minimum 1", with_channel([](Channel& c) { c.Sequence = 60; }), 1,
       "release sequence 60 is below required minimum 61"},
      {"minimum above the sequence", with_channel([](Channel&) {}), 150,
       "release sequence 102 is below required minimum 150"},
      {"announcement sequence differs from the manifest",
       with_feed([](Feed& f) { f.manifest.Sequence = 103; }), 61, "invalid update target"},
      {"announcement version differs from the manifest",
       with_feed([](Feed& f) { f.manifest.Version = "0.12.52"; }), 61, "invalid update target"},
      {"other schema", with_channel([](Channel& c) { c.Schema = "sorvenet.desktop-update/v2"; }),
       61, "invalid update target"},
      {"kit of 256 MiB", with_channel([](Channel& c) { c.KitSize = 268435456; })},
      {"kit of 0 bytes", with_channel([](Channel& c) { c.KitSize = 0; }), 61,
       "invalid update target"},
      {"kit one byte over 256 MiB", with_channel([](Channel& c) { c.KitSize = 268435457; }), 61,
       "invalid update target"},
      {"upper-case digests", with_channel([](Channel& c) {
         // Capital hex digits count as valid digests in a feed.
         c.KitSHA256 = std::string(64, 'A');
         c.CLISHA256 = std::string(64, 'F');
       })},
      {"digest of 31 bytes", with_channel([](Channel& c) { c.AppSHA256.resize(62); }), 61,
       "invalid update digest"},
      {"digest not hexadecimal", with_channel([](Channel& c) { c.CLISHA256[63] = 'g'; }), 61,
       "invalid update digest"},
      {"empty notes URL", with_channel([](Channel& c) { c.NotesURL.clear(); }), 61,
       "update URL must use verified HTTPS"},
      {"kit URL with port 443",
       with_channel([](Channel& c) { c.KitURL = "https://sourcehost.example:443/o/r/releases/k.zip"; })},
      {"kit URL with port 8443",
       with_channel([](Channel& c) { c.KitURL = "https://sourcehost.example:8443/k.zip"; }), 61,
       "update URL must use verified HTTPS"},
      {"kit URL with a query",
       with_channel([](Channel& c) { c.KitURL = "https://sourcehost.example/k.zip?x=1"; }), 61,
       "update URL must use verified HTTPS"},
      {"kit URL with user information",
       with_channel([](Channel& c) { c.KitURL = "https://u@sourcehost.example/k.zip"; }), 61,
       "update URL must use verified HTTPS"},
      {"kit host in other letter case",
       with_channel([](Channel& c) { c.KitURL = "https://GitHub.com/k.zip"; }), 61,
       "update host is not allowed"},
      {"notes on a host off the list",
       with_channel([](Channel& c) { c.NotesURL = "https://example.com/notes"; }), 61,
       "update host is not allowed"},
      {"signed by another key",
       [](FeedTest& t) {
         // The key is held in a local until Document returns, since Feed keeps only the raw
         // pointer.
         auto other = cu::Ed25519Generate();
         return Feed(other->get()).Document();
       },
       61, "release manifest signature is invalid"},
      {"manifest for another component",
       with_feed([](Feed& f) { f.manifest.Component = "quarrix-agent"; }), 61,
       "release target does not match the expected component and platform"},
      {"payload changed after signing", with_feed([](Feed& f) {
         // One added space leaves the JSON valid but changes its size and digest, so the
         // comparison with the signed manifest has to catch it.
         f.edit_envelope = [](Envelope& e) {
           e.Payload = base::Base64Encode(base::AsBytes(base::ToJSON(GoodChannel()) + " "));
         };
       }),
       61, "release artifact size or SHA-256 does not match the signed manifest"},
      {"announcement with trailing data", with_feed([](Feed& f) { f.payload += " {}"; }), 61,
       "trailing update metadata"},
      {"announcement with an unknown key",
       with_feed([](Feed& f) { f.payload.insert(1, R"("beta":true,)"); }), 61,
       R"(json: unknown field "beta")"},
      {"document with trailing data",
       [](FeedTest& t) { return Feed(t.key.get()).Document() + "x"; }, 61,
       "trailing update metadata"},
      {"document with an unknown key",
       [](FeedTest& t) {
         // Position 1 is just after the opening brace, so the extra member leaves the document
         // well-formed and only its name is wrong.
         std::string doc = Feed(t.key.get()).Document();
         return doc.insert(1, R"("url":"",)");
       },
       61, R"(json: unknown field "url")"},
      {"payload without padding", with_feed([](Feed& f) {
         while (f.payload.size() % 3 == 0) f.payload += ' ';  // so its Base64 form is padded
         // Removes one or two equals signs: a payload of 3k+1 bytes ends in two, one of 3k+2 bytes
         // in one.
         f.edit_envelope = [](Envelope& e) {
           while (e.Payload.ends_with("=")) e.Payload.pop_back();
         };
       }),
       61, "invalid update payload"},
      {"payload over 16 KiB", with_feed([](Feed& f) { f.payload += std::string(16384, ' '); }), 61,
       "invalid update payload"},
      {"manifest not Base64",
       with_feed([](Feed& f) { f.edit_envelope = [](Envelope& e) { e.Manifest = "%%%%"; }; }), 61,
       "invalid update manifest"},
  };
  // An ASSERT that fails leaves the whole test, so the cases after it do not run; SCOPED_TRACE
  // names the one that stopped it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = c.document(*this);
    auto got = verifyChannel(doc, c.min, pem);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Sequence, 102u);
    } else {
      ASSERT_FALSE(got) << "verified";
      const std::string& msg = got.error().Message();
      // Messages from the JSON parser may carry text around the expected part, so they are
      // searched; the others must match exactly.
      if (c.want.starts_with("json:")) {
        EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
      } else {
        EXPECT_EQ(msg, c.want);
      }
    }
    // Checked after refusals too, since error paths must also remove their directory.
    EXPECT_EQ(LeftInTmp(), 0u) << "a verification directory was left behind";
  }
}

// The minimum equals the sequence, 102, which shows the bound is inclusive. The capital digest
// must come back as it was sent, not converted to lowercase.
TEST_F(FeedTest, ReturnsTheAnnouncement) {
  Channel ch = GoodChannel();
  ch.KitSHA256 = std::string(64, 'D');
  auto got = verifyChannel(Feed(key.get(), ch).Document(), 102, pem);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, ch);
}

// Page threads, the download and the install scheduling verify at once;
// each call has its own directory.
TEST_F(FeedTest, VerificationsRunAtOnce) {
  const std::string doc = Feed(key.get()).Document();
  std::atomic<int> verified{0};
  {
    // The block ends by joining the jthreads, so the count is final when it is read: 4 threads
    // times 5 calls make 20.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5; i++) {
          if (verifyChannel(doc, 61, pem)) verified++;
        }
      });
    }
  }
  EXPECT_EQ(verified.load(), 20);
  EXPECT_EQ(LeftInTmp(), 0u);
}

// The scheme may be in any letter case, but the host must match exactly, with no capitals and no
// trailing dot. The port may be absent or literally 443; 0443 is refused although it is the same
// number. A bare question mark already counts as a query. The last case has a scheme but no host,
// so it fails as a host.
TEST(AllowedURL, Cases) {
  constexpr std::string_view kHTTPS = "update URL must use verified HTTPS";
  constexpr std::string_view kHost = "update host is not allowed";
  struct {
    std::string url;
    std::string_view want;  // empty: allowed
  } cases[] = {
      {"https://update.sorvenet.app/updates/macos-beta.json", ""},
      {"https://ops.sorvenet.app/ops/kit", ""},
      {"https://sourcehost.example/o/r/releases/download/v1/k.zip", ""},
      {"https://objects.sourcehost.example/x", ""},
      {"https://release-assets.sourcehost.example/x", ""},
      {"HTTPS://update.sorvenet.app/x", ""},
      {"https://update.sorvenet.app:443/x", ""},
      {"https://update.sorvenet.app", ""},
      {"http://update.sorvenet.app/x", kHTTPS},
      {"https://update.sorvenet.app:8443/x", kHTTPS},
      {"https://update.sorvenet.app:0443/x", kHTTPS},
      {"https://update.sorvenet.app/x?", kHTTPS},
      {"https://update.sorvenet.app/x?a=b", kHTTPS},
      {"https://update.sorvenet.app/x#notes", kHTTPS},
      {"https://user:pw@update.sorvenet.app/x", kHTTPS},
      {"https://update.sorvenet.app/%zz", kHTTPS},
      {"https://update.sorvenet.app/a b", kHTTPS},
      {"", kHTTPS},
      {"update.sorvenet.app/x", kHTTPS},
      {"https://Update.sorvenet.app/x", kHost},
      {"https://update.sorvenet.app./x", kHost},
      {"https://update.sorvenet.app.example.com/x", kHost},
      {"https://example.com/update.sorvenet.app", kHost},
      {"https://[::1]/x", kHost},
      {"https:update.sorvenet.app", kHost},
  };
  for (const auto& c : cases) {
    auto st = AllowedURL(c.url);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.url << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().Message(), c.want) << c.url;
    }
  }
}

// A file that cannot be opened gives an empty string and no error, so callers have to check what
// they got.
std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EmbeddedKey, TrustRootIsTheDigestOfTheKeyFile) {
  const std::string file = ReadFile(QUARRIX_RELEASE_PUBLIC_KEY_FILE);
  // Stops here if the file was unreadable, before an empty string is compared with the embedded
  // key.
  ASSERT_EQ(file.size(), 145u);
  EXPECT_EQ(embeddedReleasePublicKey(), file);
  const std::string root = EndpointReleaseRootSHA256();
  // The digest is over the PEM text as stored, so even a changed line ending would give another
  // root.
  EXPECT_EQ(root, base::HexEncode(cu::Sha256(base::AsBytes(file))));
  EXPECT_EQ(root, base::HexEncode(*base::HexDecode(root)));  // lowercase
  EXPECT_TRUE(release::ParsePublicKeyPEM(base::AsBytes(embeddedReleasePublicKey())));
}

#ifdef QUARRIX_RELEASE_TEST_PRIVATE_KEY
// A test build embeds its own key, whose private half signs feeds that the
// console itself accepts.
TEST(EmbeddedKey, VerifyChannelUsesTheBuiltInKey) {
  const std::string private_pem = ReadFile(QUARRIX_RELEASE_TEST_PRIVATE_KEY);
  auto signer = release::ParsePrivateKeyPEM(base::AsBytes(private_pem));
  ASSERT_TRUE(signer) << signer.error().Message();
  // No key is passed, so the built-in one decides; minimum 0 still leaves the floor of 61, which
  // sequence 102 clears.
  auto got = VerifyChannel(Feed(signer->get()).Document(), 0);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, GoodChannel());
  // The same announcement under a fresh key must fail, which shows that the success above came
  // from the signature.
  auto other = cu::Ed25519Generate();
  auto refused = VerifyChannel(Feed(other->get()).Document(), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "release manifest signature is invalid");
}
#endif

}  // namespace
}  // namespace quarrix::desktopupdate
