/*
 * Tests release verification, the manifest field rules and the key files, using generated keys and
 * real files in temporary directories. Each verification case starts from a freshly signed
 * release, applies one change and compares the error text, which also pins the order in which
 * checks report. The field rules are tested on Manifest values alone, without files or signatures.
 * The key test writes both key files, reads them back and signs with the reread private key.
 */
#include "internal/release/release.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/release/internal.h"
#include "internal/release/keys.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::release {
namespace {

namespace cu = tls::cryptoutil;
namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed by the end of the statement, before
// Verify opens the file. Truncating matters because many cases overwrite a file that already has
// content.
void WriteText(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string PublicPEM(EVP_PKEY* key) {
  auto pem = MarshalPublicKeyPEM(key);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a success.
  EXPECT_TRUE(pem) << pem.error().Message();
  return pem ? *pem : "";
}

// A signed release of "quarrix-agent" for linux/amd64, sequence 7, in a
// fresh directory; each case changes one thing and verifies.
struct ReleaseFiles {
  ReleaseFiles() {
    char tmpl[] = "/tmp/quarrix-release-test-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a writable array
    // and not a string literal.
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    key = std::move(*cu::Ed25519Generate());
    artifact = "agent binary bytes\n";
    WriteText(dir / "artifact", artifact);
    WriteText(dir / "public.pem", PublicPEM(key.get()));
    m.Format = std::string(kManifestFormat);
    m.Component = "quarrix-agent";
    m.Version = "0.12.50-beta.53-desktop";
    m.Sequence = 7;
    m.GOOS = "linux";
    m.GOARCH = "amd64";
    // Size and digest are taken from the same string that was written to the artifact file, so the
    // manifest fits it: 19 bytes here. A case that alters the file without the manifest breaks
    // that match.
    m.Size = static_cast<int64_t>(artifact.size());
    m.SHA256 = base::HexEncode(cu::Sha256(base::AsBytes(artifact)));
    m.CreatedUnix = 1700000000;
    // The paths for the manifest and signature are only set here; the files do not exist until
    // Sign runs. MinSequence equals the manifest's sequence, so the unchanged release already sits
    // on the boundary.
    opts = {.ArtifactPath = dir / "artifact",
            .ManifestPath = dir / "manifest.json",
            .SignaturePath = dir / "manifest.sig",
            .PublicKeyPath = dir / "public.pem",
            .Component = "quarrix-agent",
            .GOOS = "linux",
            .GOARCH = "amd64",
            .MinSequence = 7};
  }
  ~ReleaseFiles() { fs::remove_all(dir); }
  // Copying is ruled out because the first copy destroyed would remove the directory the other
  // still uses.
  ReleaseFiles(const ReleaseFiles&) = delete;
  ReleaseFiles& operator=(const ReleaseFiles&) = delete;

  // Writes the manifest text and a signature over it.
  void Sign(const std::string& text) {
    // Kept so that a case can sign the same text again with another key or in another form.
    manifest_text = text;
    WriteText(opts.ManifestPath, text);
    // The signature file ends with a line feed although SignManifest returns none, so the valid
    // case also shows that Verify accepts one.
    WriteText(opts.SignaturePath, *SignManifest(key.get(), text) + "\n");
  }
  // The indented text ends with a line feed, so the file and its trimmed form differ. The
  // untrimmed-signature case depends on that.
  void SignManifestRecord() { Sign(base::ToJSONIndent(m, "", "  ") + "\n"); }

  fs::path dir;
  cu::PKey key;
  std::string artifact;
  Manifest m;
  std::string manifest_text;
  VerifyOptions opts;
};

TEST(ReleaseVerify, Cases) {
  struct Case {
    const char* name;
    std::function<void(ReleaseFiles&)> change;
    std::string want;  // empty: verifies
  };
  // Edits the record and then signs it again, so the signature is valid and the failure must come
  // from the edited value. The inner lambda captures edit by copy because the parameter is gone
  // once signed_with returns.
  auto signed_with = [](std::function<void(Manifest&)> edit) {
    return [edit](ReleaseFiles& f) {
      edit(f.m);
      f.SignManifestRecord();
    };
  };
  const Case cases[] = {
      {"valid release", [](ReleaseFiles&) {}, ""},
      {"minimum equal to the sequence", [](ReleaseFiles& f) { f.opts.MinSequence = 7; }, ""},
      {"minimum one above", [](ReleaseFiles& f) { f.opts.MinSequence = 8; },
       "release sequence 7 is below required minimum 8"},
      {"minimum zero", [](ReleaseFiles& f) { f.opts.MinSequence = 0; },
       "expected component, platform, architecture, and minimum sequence are required"},
      {"expected architecture empty", [](ReleaseFiles& f) { f.opts.GOARCH.clear(); },
       "expected component, platform, architecture, and minimum sequence are required"},
      {"other component expected", [](ReleaseFiles& f) { f.opts.Component = "quarrix-sessiond"; },
       "release target does not match the expected component and platform"},
      {"other OS expected", [](ReleaseFiles& f) { f.opts.GOOS = "darwin"; },
       "release target does not match the expected component and platform"},
      {"target mismatch reported before a bad signature",
       [](ReleaseFiles& f) {
         // Two things are wrong at once: the expected architecture and the signature. The 86
         // characters decode to 64 bytes, so the signature has the right form but does not verify,
         // and the expected message shows that the target is checked first.
         f.opts.GOARCH = "arm64";
         WriteText(f.opts.SignaturePath, std::string(86, 'A') + "\n");
       },
       "release target does not match the expected component and platform"},
      {"upper-case digest before the signature check",
       [](ReleaseFiles& f) {
         // The file is rewritten without a new signature, so the old signature no longer fits
         // either. The digest message must still win.
         for (char& c : f.m.SHA256) c = static_cast<char>(std::toupper(c));
         WriteText(f.opts.ManifestPath, base::ToJSON(f.m));
       },
       "release SHA-256 is invalid"},
      {"signature over the untrimmed file",
       [](ReleaseFiles& f) {
         // The signed bytes are built by hand because SignatureInput would trim the final line
         // feed. The NUL is appended separately, since inside the literal it would end the C
         // string early.
         std::string raw = "Quarrix release manifest v1";
         raw.push_back('\0');
         raw += f.manifest_text;  // ends with a line feed
         auto sig = cu::Ed25519Sign(f.key.get(), base::AsBytes(raw));
         WriteText(f.opts.SignaturePath, base::Base64RawEncode(*sig));
       },
       "release manifest signature is invalid"},
      {"manifest changed after signing",
       [](ReleaseFiles& f) {
         // The changed record still passes the field rules, so the signature is the first check
         // that can fail.
         f.m.CreatedUnix++;
         WriteText(f.opts.ManifestPath, base::ToJSON(f.m));
       },
       "release manifest signature is invalid"},
      {"signed by another key",
       [](ReleaseFiles& f) {
         // Right form and right bytes, so the key is the only difference.
         auto other = cu::Ed25519Generate();
         WriteText(f.opts.SignaturePath, *SignManifest(other->get(), f.manifest_text));
       },
       "release manifest signature is invalid"},
      {"padded signature",
       [](ReleaseFiles& f) {
         // The signature itself is valid, but padded Base64 of 64 bytes is 88 characters ending in
         // "==" instead of 86, and that form is refused.
         auto sig = cu::Ed25519Sign(f.key.get(), SignatureInput(f.manifest_text));
         WriteText(f.opts.SignaturePath, base::Base64Encode(*sig) + "\n");
       },
       "release signature encoding is invalid"},
      {"signature of 63 bytes",
       [](ReleaseFiles& f) {
         // 63 bytes encode to 84 characters with no padding needed, so the Base64 is well formed
         // and only the decoded length is wrong.
         WriteText(f.opts.SignaturePath, base::Base64RawEncode(base::Bytes(63, 1)));
       },
       "release signature encoding is invalid"},
      {"signature file over 512 bytes",
       [](ReleaseFiles& f) { WriteText(f.opts.SignaturePath, std::string(513, ' ')); },
       "read release signature: file exceeds size limit"},
      {"manifest of exactly 16384 bytes",
       [](ReleaseFiles& f) {
         // Trailing spaces count towards the file size but are trimmed before decoding and
         // signing, so this file meets the limit exactly and stays valid.
         std::string text = base::ToJSON(f.m);
         f.Sign(text + std::string(kManifestLimit - text.size(), ' '));
       },
       ""},
      {"manifest of 16385 bytes",
       [](ReleaseFiles& f) {
         // One space more than the case above. The trimmed text and its signature are unchanged,
         // so only the size limit can refuse it.
         std::string text = base::ToJSON(f.m);
         f.Sign(text + std::string(kManifestLimit + 1 - text.size(), ' '));
       },
       "read release manifest: file exceeds size limit"},
      {"manifest with an unknown key",
       [](ReleaseFiles& f) {
         // Position 1 is just after the opening brace, so the text stays valid JSON with one extra
         // key. Signing it again rules out a signature failure.
         std::string text = base::ToJSON(f.m);
         text.insert(1, R"("extra":1,)");
         f.Sign(text);
       },
       "decode release manifest: "},
      {"second JSON value after the manifest",
       [](ReleaseFiles& f) { f.Sign(base::ToJSON(f.m) + "\n{}"); },
       "release manifest contains trailing data"},
      {"text after the manifest", [](ReleaseFiles& f) { f.Sign(base::ToJSON(f.m) + " x"); },
       "release manifest contains trailing data"},
      {"negative sequence",
       [](ReleaseFiles& f) {
         std::string text = base::ToJSON(f.m);
         // The replaced text is 12 characters long: ten for the quoted key, the colon and the 7.
         // Sequence is unsigned, so -7 is refused while decoding and never reaches the rule that
         // it be positive.
         text.replace(text.find("\"sequence\":7"), 12, "\"sequence\":-7");
         f.Sign(text);
       },
       "decode release manifest: "},
      {"other format", signed_with([](Manifest& m) { m.Format = "quarrix-release-v2"; }),
       "unsupported release manifest format"},
      {"creation time zero", signed_with([](Manifest& m) { m.CreatedUnix = 0; }),
       "release sequence and creation time must be positive"},
      {"artifact changed by a byte",
       [](ReleaseFiles& f) { WriteText(f.opts.ArtifactPath, "agent binary bytes\r"); },
       "release artifact size or SHA-256 does not match the signed manifest"},
      {"artifact grown by a byte",
       [](ReleaseFiles& f) { WriteText(f.opts.ArtifactPath, f.artifact + "x"); },
       "release artifact size or SHA-256 does not match the signed manifest"},
      {"artifact is a directory", [](ReleaseFiles& f) { f.opts.ArtifactPath = f.dir; },
       "release artifact must be a bounded regular file"},
      {"artifact is a FIFO",
       [](ReleaseFiles& f) {
         // Opening a FIFO for reading normally waits for a writer, and there is none here, so a
         // blocking open would hang the test. A failed ASSERT_EQ leaves only this lambda, not the
         // whole test.
         f.opts.ArtifactPath = f.dir / "fifo";
         ASSERT_EQ(::mkfifo(f.opts.ArtifactPath.c_str(), 0600), 0);
       },
       "release artifact must be a bounded regular file"},
      {"artifact missing", [](ReleaseFiles& f) { f.opts.ArtifactPath = f.dir / "missing"; },
       "open release artifact: "},
      {"manifest is a FIFO",
       [](ReleaseFiles& f) {
         // The same hazard on the manifest path, which is the first file read.
         f.opts.ManifestPath = f.dir / "fifo";
         ASSERT_EQ(::mkfifo(f.opts.ManifestPath.c_str(), 0600), 0);
       },
       "read release manifest: "},
      {"public key followed by a second block",
       [](ReleaseFiles& f) {
         // Each block is valid alone and both hold the right key; it is the second one after the
         // end line that makes the file invalid.
         std::string pem = PublicPEM(f.key.get());
         WriteText(f.opts.PublicKeyPath, pem + pem);
       },
       "release public key PEM is invalid"},
      {"public key block of another type",
       [](ReleaseFiles& f) {
         // The body is the correct encoding of the right key, so the block type alone causes the
         // refusal.
         unsigned char* der = nullptr;
         int n = i2d_PUBKEY(f.key.get(), &der);
         WriteText(f.opts.PublicKeyPath,
                   encodePEMBlock("PUBLIC KEY", base::ByteView(der, static_cast<size_t>(n))));
         OPENSSL_free(der);
       },
       "release public key PEM is invalid"},
      {"public key that is not Ed25519",
       [](ReleaseFiles& f) {
         // An ML-DSA-65 key has a valid public encoding, so it gets past the parse step and is
         // stopped by the algorithm check. That is why the message differs from the case below.
         auto mldsa = cu::MLDSA65FromSeed(base::Bytes(32, 7));
         unsigned char* der = nullptr;
         int n = i2d_PUBKEY(mldsa->get(), &der);
         WriteText(f.opts.PublicKeyPath,
                   encodePEMBlock(kPublicKeyPEMType, base::ByteView(der, static_cast<size_t>(n))));
         OPENSSL_free(der);
       },
       "release public key is not Ed25519"},
      {"public key body that is not a key",
       [](ReleaseFiles& f) {
         // 44 bytes is the length of a real Ed25519 public key encoding, so the block looks
         // plausible and the failure comes from OpenSSL's parser.
         WriteText(f.opts.PublicKeyPath, encodePEMBlock(kPublicKeyPEMType, base::Bytes(44, 0x30)));
       },
       "parse release public key"},
      {"public key file over 8192 bytes",
       [](ReleaseFiles& f) {
         // Blank lines after the block are allowed, so the 145 + 8192 = 8337 bytes fail on size
         // alone. The message has no "read ..." prefix here, unlike those for the manifest and
         // signature.
         WriteText(f.opts.PublicKeyPath, PublicPEM(f.key.get()) + std::string(8192, '\n'));
       },
       "file exceeds size limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so a changed key, file or option cannot leak into the next one.
    ReleaseFiles f;
    // Must come before the change: several cases read manifest_text or overwrite only one of the
    // two signed files.
    f.SignManifestRecord();
    c.change(f);
    auto got = Verify(f.opts);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      // Verify has to return the manifest as decoded from the file, equal to the record that was
      // signed.
      EXPECT_EQ(*got, f.m);
    } else {
      ASSERT_FALSE(got) << "verified";
      EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
      // These messages end in detail from the system, the JSON decoder or OpenSSL, so only their
      // start is fixed. The others must match in full, which catches unexpected text after the
      // expected message.
      if (c.want.ends_with(": ") || c.want == "parse release public key") continue;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(ReleaseManifest, FieldRules) {
  // Sequence, Size and CreatedUnix hold their lowest accepted value, so the zero cases lie just
  // outside. "universal" passes because the architecture is checked by its characters and length,
  // not against a list.
  Manifest good{.Format = std::string(kManifestFormat),
                .Component = "quarrix-agent",
                .Version = "1.2.3",
                .Sequence = 1,
                .GOOS = "darwin",
                .GOARCH = "universal",
                .Size = 1,
                .SHA256 = std::string(64, 'a'),
                .CreatedUnix = 1};
  // One message covers the component, the version and both platform fields, so cases that break
  // different fields share it.
  constexpr std::string_view kTarget = "release component, version, or platform is invalid";
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    std::string_view want;  // empty: valid
  } cases[] = {
      {"prerelease version", [](Manifest& m) { m.Version = "0.12.50-beta.53-desktop"; }, ""},
      {"leading v", [](Manifest& m) { m.Version = "v0.12.50"; }, kTarget},
      {"build metadata", [](Manifest& m) { m.Version = "1.2.3+build.5"; }, kTarget},
      {"two numbers", [](Manifest& m) { m.Version = "1.2"; }, kTarget},
      {"empty prerelease identifier", [](Manifest& m) { m.Version = "1.2.3-beta..1"; }, kTarget},
      {"version with a line feed", [](Manifest& m) { m.Version = "1.2.3\n"; }, kTarget},
      {"component of 64", [](Manifest& m) { m.Component = std::string(64, 'a'); }, ""},
      {"component of 65", [](Manifest& m) { m.Component = std::string(65, 'a'); }, kTarget},
      {"upper-case component", [](Manifest& m) { m.Component = "Quarrix"; }, kTarget},
      {"leading dash", [](Manifest& m) { m.GOOS = "-linux"; }, kTarget},
      {"empty architecture", [](Manifest& m) { m.GOARCH.clear(); }, kTarget},
      {"sequence zero", [](Manifest& m) { m.Sequence = 0; },
       "release sequence and creation time must be positive"},
      {"size of 1 GiB", [](Manifest& m) { m.Size = int64_t{1} << 30; }, ""},
      {"size zero", [](Manifest& m) { m.Size = 0; }, "release artifact size is invalid"},
      {"size over 1 GiB", [](Manifest& m) { m.Size = (int64_t{1} << 30) + 1; },
       "release artifact size is invalid"},
      {"digest too short", [](Manifest& m) { m.SHA256.pop_back(); }, "release SHA-256 is invalid"},
      {"digest not hexadecimal", [](Manifest& m) { m.SHA256[0] = 'g'; },
       "release SHA-256 is invalid"},
      {"upper-case digest", [](Manifest& m) { m.SHA256[5] = 'A'; }, "release SHA-256 is invalid"},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, which leaves good intact for the next.
    Manifest m = good;
    c.change(m);
    auto st = ValidateManifest(m);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      // Stops the test if a bad manifest is accepted, because the next line reads an error that
      // would not exist.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

TEST(ReleaseKeys, FilesReadBack) {
  auto key = cu::Ed25519Generate();
  ASSERT_TRUE(key);
  std::string pub = *MarshalPublicKeyPEM(key->get());
  // With line feeds, the begin line is 43 characters, the 44-byte body becomes 60 + 1, and the end
  // line is 41, which makes 145.
  EXPECT_EQ(pub.size(), 145u);
  EXPECT_TRUE(pub.starts_with("-----BEGIN QUARRIX RELEASE PUBLIC KEY-----\n"));
  auto back = ParsePublicKeyPEM(base::AsBytes(pub));
  ASSERT_TRUE(back) << back.error().Message();
  // The raw key bytes are compared because the two key objects are separate and their pointers
  // always differ.
  EXPECT_EQ(*cu::RawPublicKey(back->get()), *cu::RawPublicKey(key->get()));
  // Explanatory text before the block and blanks after it are allowed.
  EXPECT_TRUE(ParsePublicKeyPEM(base::AsBytes("release key\n" + pub + "\n\n")));
  EXPECT_FALSE(ParsePublicKeyPEM(base::AsBytes(pub + "x")));
  // The first 100 bytes hold the begin line and 57 of the 60 body characters, so the end line is
  // never found.
  EXPECT_FALSE(ParsePublicKeyPEM(base::AsBytes(pub.substr(0, 100))));

  auto priv = MarshalPrivateKeyPEM(key->get());
  ASSERT_TRUE(priv);
  // Signing with the reread key and verifying with the reread public key shows that both files
  // still belong to the same pair.
  auto signer = ParsePrivateKeyPEM(base::ByteView(priv->data(), priv->size()));
  ASSERT_TRUE(signer) << signer.error().Message();
  auto sig = SignManifest(signer->get(), "{}\n");
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 86u);
  // The signature was made over "{}\n" and is checked over "{}": both trim to the same text, so a
  // final line feed does not affect it.
  EXPECT_TRUE(cu::Ed25519Verify(back->get(), SignatureInput("{}"), *base::Base64RawDecode(*sig)));
  // A public key is no private key.
  EXPECT_FALSE(ParsePrivateKeyPEM(base::AsBytes(pub)));
}

}  // namespace
}  // namespace quarrix::release
