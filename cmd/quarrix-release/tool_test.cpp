// The release tool as a program: keys, signing, verification and its exit
// statuses, with signatures also checked by an independent implementation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/process.h"
#include "internal/platform/codeseal/codeseal.h"
#include "internal/release/release.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::release {
namespace {

namespace fs = std::filesystem;

// A code of -1 means that the program never started, which matches none of the statuses the tests
// expect.
struct ToolRun {
  int code = -1;
  std::string out, err;
};

// Runs a program to its end and collects both streams. The buffers are read only after Wait, when
// the child has finished writing.
ToolRun RunProgram(const std::string& path, std::vector<std::string> args) {
  base::BufferWriter out, err;
  base::Command cmd{.Path = path, .Args = std::move(args), .Stdout = &out, .Stderr = &err};
  auto proc = base::Process::Start(base::Context::Background(), std::move(cmd));
  EXPECT_TRUE(proc) << proc.error().Message();
  // ASSERT macros need a function returning void, so the failure is recorded with EXPECT and this
  // return keeps proc from being dereferenced.
  if (!proc) return {};
  // Many tests provoke a failing exit on purpose, so Wait's own result is dropped and the exit
  // code is compared instead.
  base::IgnoreError(proc->Wait());
  return {proc->ExitCode(), std::string(base::AsString(out.Data())),
          std::string(base::AsString(err.Data()))};
}

ToolRun Tool(std::vector<std::string> args) {
  return RunProgram(QUARRIX_RELEASE_BINARY, std::move(args));
}

// A file that cannot be opened reads as an empty string, without a test failure of its own.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates an existing file but keeps its permissions, so a mode set earlier survives a rewrite.
void WriteText(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Gives each test a fresh directory with a key pair, an artifact and a manifest signed at sequence
// 70. The tool under test makes these itself, so a broken keygen or sign shows up as a SetUp
// failure in every test built on this fixture.
class ReleaseTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quarrix-release-tool-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ToolRun r = Tool({"keygen", "--private", dir / "private.pem", "--public", dir / "public.pem"});
    ASSERT_EQ(r.code, 0) << r.err;
    pub = ReadText(dir / "public.pem");
    WriteText(dir / "artifact", "the artifact\n");
    r = Tool({"sign",       "--artifact",   dir / "artifact", "--component", "quarrix-agent",
              "--version",  "0.12.50",      "--sequence",     "70",          "--goos",
              "linux",      "--goarch",     "amd64",          "--key",       dir / "private.pem",
              "--manifest", dir / "m.json", "--signature",    dir / "m.sig", "--created-unix",
              "1765000000"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  void TearDown() override { fs::remove_all(dir); }

  // The command line that accepts the fixture's release when min is at most 70. "--public=" covers
  // the joined option form, the others the separate one. "--signature" and its value must stay
  // last: CommandLineMistakesExitTwo cuts off the final two entries to drop them.
  std::vector<std::string> VerifyArgs(std::string min) {
    return {"verify",
            "--artifact",
            dir / "artifact",
            "--component",
            "quarrix-agent",
            "--goos",
            "linux",
            "--goarch",
            "amd64",
            "--min-sequence",
            min,
            "--public=" + (dir / "public.pem").string(),
            "--manifest",
            dir / "m.json",
            "--signature",
            dir / "m.sig"};
  }

  fs::path dir;
  std::string pub;
};

TEST_F(ReleaseTool, KeygenWritesAPairOnce) {
  struct stat st;
  ASSERT_EQ(::stat((dir / "private.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // 43 bytes of opening line, 61 of Base64 and 41 of closing line, each with its line feed. The
  // Base64 line is the 44-byte encoded Ed25519 public key in 60 characters.
  EXPECT_EQ(pub.size(), 145u);
  EXPECT_TRUE(pub.starts_with("-----BEGIN QUARRIX RELEASE PUBLIC KEY-----\n"));
  // Never over an existing key, and no half pair from a refusal.
  ToolRun r = Tool({"keygen", "--private", dir / "other.pem", "--public", dir / "public.pem"});
  EXPECT_EQ(r.code, 1);
  // The private path was free and only the public one was taken, so this file would exist if the
  // private key were written before both paths were checked.
  EXPECT_FALSE(fs::exists(dir / "other.pem"));
  EXPECT_EQ(ReadText(dir / "public.pem"), pub);
  // The trust root it prints is the digest of the public key file.
  fs::remove_all(dir / "again");
  fs::create_directory(dir / "again");
  r = Tool({"keygen", "--private", dir / "again/k", "--public", dir / "again/k.pub"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "release trust root " +
                       base::HexEncode(
                           tls::cryptoutil::Sha256(base::AsBytes(ReadText(dir / "again/k.pub")))) +
                       "\n");
}

TEST_F(ReleaseTool, SignedReleaseVerifies) {
  // Equal to the signed sequence, the highest minimum that still passes.
  ToolRun r = Tool(VerifyArgs("70"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string manifest = ReadText(dir / "m.json");
  EXPECT_TRUE(manifest.ends_with("}\n"));
  EXPECT_NE(manifest.find(
                "\"sha256\": \"" +
                base::HexEncode(tls::cryptoutil::Sha256(base::AsBytes("the artifact\n"))) + "\""),
            std::string::npos)
      << manifest;
  // An Ed25519 signature has 64 bytes. In unpadded Base64, 63 of them make 84 characters and the
  // last one makes 2 more, which gives 86.
  const std::string sig = ReadText(dir / "m.sig");
  EXPECT_EQ(sig.size(), 87u);  // 86 characters and a line feed
}

TEST_F(ReleaseTool, RefusalsExitOneWithTheMessage) {
  // One above the signed sequence, the smallest minimum that must fail.
  ToolRun r = Tool(VerifyArgs("71"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "release sequence 70 is below required minimum 71\n");
  // The artifact grows from 13 to 14 bytes while the manifest stays as signed, so both size and
  // digest now differ. The minimum goes back to 70 so that the sequence check cannot be what
  // refuses it.
  WriteText(dir / "artifact", "the artifact!\n");
  r = Tool(VerifyArgs("70"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "release artifact size or SHA-256 does not match the signed manifest\n");
}

TEST_F(ReleaseTool, CommandLineMistakesExitTwo) {
  auto args = VerifyArgs("70");
  args.resize(args.size() - 2);  // no --signature
  EXPECT_EQ(Tool(args).code, 2);
  EXPECT_EQ(Tool(VerifyArgs("seventy")).code, 2);
  auto twice = VerifyArgs("70");
  twice.insert(twice.end(), {"--goos", "linux"});
  EXPECT_EQ(Tool(twice).code, 2);
  EXPECT_EQ(Tool({"seal"}).code, 2);
  // An empty key file with private permissions would fail with status 1 if it were read. Status 2
  // in the cases below therefore shows that the command line is refused before the keys are
  // opened.
  WriteText(dir / "keys", "");
  fs::permissions(dir / "keys", fs::perms::owner_read | fs::perms::owner_write);
  // The last argument is always taken as the path. In the second case that is the key file, which
  // leaves "--keys" without a value; in the third it is "extra", which leaves the artifact as a
  // stray argument. The last case repeats "--keys".
  for (const std::vector<std::string>& seal : std::vector<std::vector<std::string>>{
           {"seal", dir / "artifact"},                                      // no keys
           {"seal", "--keys", dir / "keys"},                                // no path
           {"seal", "--keys", dir / "keys", dir / "artifact", "extra"},     // two paths
           {"seal", "--key", dir / "keys", dir / "artifact"},               // unknown option
           {"seal", "--keys", dir / "keys", "--keys", "k", dir / "artifact"}}) {
    ToolRun r = Tool(seal);
    EXPECT_EQ(r.code, 2) << seal.back() << ": " << r.err;
  }
  EXPECT_EQ(Tool({}).code, 2);
}

TEST_F(ReleaseTool, SignRefusesWhatVerifyWould) {
  // Only the capital letter in "Agent" is at fault here; the next run spells it "agent" and gets
  // past this check.
  ToolRun r =
      Tool({"sign", "--artifact", dir / "artifact", "--component", "Agent", "--version", "1.0.0",
            "--sequence", "1", "--goos", "linux", "--goarch", "amd64", "--key", dir / "private.pem",
            "--manifest", dir / "x.json", "--signature", dir / "x.sig"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "release component, version, or platform is invalid\n");
  // The refusal comes before any output is written.
  EXPECT_FALSE(fs::exists(dir / "x.json"));
  // A private key readable by others is not used.
  fs::permissions(dir / "private.pem", fs::perms::group_read, fs::perm_options::add);
  // The component is valid this time, so the run reaches the point where the private key is read
  // and its mode, now 0640, is what stops it.
  r = Tool({"sign", "--artifact", dir / "artifact", "--component", "agent", "--version", "1.0.0",
            "--sequence", "1", "--goos", "linux", "--goarch", "amd64", "--key", dir / "private.pem",
            "--manifest", dir / "x.json", "--signature", dir / "x.sig"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("insecure permissions"), std::string::npos) << r.err;
}

// Code-signing seeds in the file form the seal command reads, and the
// public keys that check what it seals.
struct SealKeys {
  std::string file;
  platform::codeseal::PublicKeys pub;
};

// Makes a random pair of seeds, so two calls give unrelated keys. The public halves are rebuilt
// from raw public bytes, which means that a check with pub cannot lean on private material.
SealKeys MakeSealKeys() {
  namespace cu = tls::cryptoutil;
  auto ed = base::RandomBytes(cu::kEd25519SeedSize);
  auto ml = base::RandomBytes(cu::kMLDSA65SeedSize);
  EXPECT_TRUE(ed && ml);
  SealKeys k;
  // The ed25519 line comes first; RefusesBadKeysWithOneLine splits the text at its first line feed
  // and depends on that order.
  k.file = "ed25519 " + base::Base64Encode(*ed) + "\nml-dsa-65 " + base::Base64Encode(*ml) + "\n";
  auto ed_key = cu::Ed25519FromSeed(*ed);
  auto ml_key = cu::MLDSA65FromSeed(*ml);
  EXPECT_TRUE(ed_key && ml_key);
  k.pub.ed25519 = *cu::Ed25519FromPublic(*cu::RawPublicKey(ed_key->get()));
  k.pub.mldsa65 = *cu::MLDSA65FromPublic(*cu::RawPublicKey(ml_key->get()));
  return k;
}

// Adds to the release fixture a valid key file and the two kinds of target: a small application
// bundle and a single program. Both programs are shell scripts, so no compiled binary is needed.
class SealCommand : public ReleaseTool {
 protected:
  void SetUp() override {
    // Must run first, because it creates dir, where everything below is placed.
    ReleaseTool::SetUp();
    keys = MakeSealKeys();
    WriteKeys(dir / "seal.keys", keys.file, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(dir / "Sorvenet.app/Contents/MacOS");
    WriteText(dir / "Sorvenet.app/Contents/Info.plist", "<plist/>\n");
    WriteText(dir / "Sorvenet.app/Contents/MacOS/Quarrix", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir / "Sorvenet.app/Contents/MacOS/Quarrix", fs::perms::owner_exec,
                    fs::perm_options::add);
    WriteText(dir / "quarrix", "#!/bin/sh\nexit 0\n");
  }
  // The file has to exist before its mode can be set. permissions replaces the whole mode by
  // default, so the result is exactly perms whatever the umask.
  static void WriteKeys(const fs::path& p, std::string_view text, fs::perms perms) {
    WriteText(p, text);
    fs::permissions(p, perms);
  }
  SealKeys keys;
};

TEST_F(SealCommand, SealsABundleAndAProgram) {
  // A second, unrelated key set that must not verify what the first one sealed.
  const SealKeys others = MakeSealKeys();
  for (const char* name : {"Sorvenet.app", "quarrix"}) {
    SCOPED_TRACE(name);
    const std::string target = dir / name;
    // Doubles as the flag for the branch below: a bundle is a directory and has no bytes of its
    // own, while the script is never empty.
    const std::string before = fs::is_directory(target) ? "" : ReadText(target);
    ToolRun r = Tool({"seal", "--keys", dir / "seal.keys", target});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    auto st = platform::codeseal::VerifyWith(target, keys.pub);
    EXPECT_TRUE(st) << st.error().Message();
    // Sealed by the file's keys, not by any built into the tool.
    EXPECT_FALSE(platform::codeseal::VerifyWith(target, others.pub));
    if (before.empty()) {
      EXPECT_TRUE(fs::is_regular_file(dir / name / platform::codeseal::kBundleSealPath));
    } else {
      // A program keeps its bytes and carries its seal after them.
      const std::string after = ReadText(target);
      EXPECT_GT(after.size(), before.size());
      EXPECT_TRUE(after.starts_with(before));
    }
    // Sealing again replaces the seal.
    r = Tool({"seal", "--keys=" + (dir / "seal.keys").string(), target});
    ASSERT_EQ(r.code, 0) << r.err;
    st = platform::codeseal::VerifyWith(target, keys.pub);
    EXPECT_TRUE(st) << st.error().Message();
  }
}

TEST_F(SealCommand, RefusesBadKeysWithOneLine) {
  constexpr auto kPrivate = fs::perms::owner_read | fs::perms::owner_write;
  // The + 1 keeps the line feed in ed_line, so the two pieces can be joined again in any
  // combination and still form whole lines.
  const std::string ed_line = keys.file.substr(0, keys.file.find('\n') + 1);
  const std::string ml_line = keys.file.substr(ed_line.size());
  WriteKeys(dir / "world", keys.file, kPrivate | fs::perms::others_read);
  WriteKeys(dir / "group", keys.file, kPrivate | fs::perms::group_read);
  WriteKeys(dir / "one", ed_line, kPrivate);
  // The second ed25519 line is refused although the ml-dsa-65 line after it is good.
  WriteKeys(dir / "twice", ed_line + ed_line + ml_line, kPrivate);
  // "AAAA" is valid Base64 but only 3 bytes, so the length check is what refuses it.
  WriteKeys(dir / "short", ed_line + "ml-dsa-65 AAAA\n", kPrivate);
  fs::create_directory(dir / "keydir");
  struct Case {
    fs::path keys;
    std::string want;  // in the message
  };
  // The first four fail while the file is read, the other three while its lines are parsed. The
  // modes in the messages are the 0600 of kPrivate plus 0004 for others or 0040 for the group.
  std::vector<Case> cases = {
      {dir / "missing", "no such file or directory"},
      {dir / "keydir", "not a regular file"},
      {dir / "world", "insecure permissions 0604"},
      {dir / "group", "insecure permissions 0640"},
      {dir / "one", "expected the lines"},
      {dir / "twice", "expected the lines"},
      {dir / "short", "expected the lines"},
  };
  if (::geteuid() != 0) {  // root reads any file
    WriteKeys(dir / "unreadable", keys.file, fs::perms::owner_write);
    cases.push_back({dir / "unreadable", "permission denied"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys.filename().string());
    ToolRun r = Tool({"seal", "--keys", c.keys, dir / "Sorvenet.app"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    // The first line feed is also the last character, so the message is a single line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    // The cases share one bundle. A seal written despite bad keys would show here and would also
    // fail the cases after it.
    EXPECT_FALSE(fs::exists(dir / "Sorvenet.app/Contents/_CodeSignature"));
  }
  // What cannot be sealed is refused the same way.
  ToolRun r = Tool({"seal", "--keys", dir / "seal.keys", dir / "nothing"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(dir / "nothing"), std::string::npos) << r.err;
}

// The signature is plain Ed25519 over the label, a NUL byte and the trimmed
// manifest, as the system's OpenSSL command checks it.
TEST_F(ReleaseTool, OpenSSLCommandAgrees) {
  std::string spki = pub;
  const std::string type = "QUARRIX RELEASE PUBLIC KEY";
  // OpenSSL knows the key under the standard PEM label. The loop changes both the opening and the
  // closing line, and it ends because the new label does not contain the old one.
  for (size_t at; (at = spki.find(type)) != std::string::npos;)
    spki.replace(at, type.size(), "PUBLIC KEY");
  WriteText(dir / "spki.pem", spki);
  // The signed message comes from the library's own helper, so what OpenSSL checks independently
  // is the signature over those bytes.
  const base::Bytes msg = SignatureInput(ReadText(dir / "m.json"));
  WriteText(dir / "message", base::AsString(msg));
  std::string sig_text = ReadText(dir / "m.sig");
  // Drops the line feed that the tool puts after the signature, since it is not part of the Base64
  // text.
  sig_text.pop_back();
  WriteText(dir / "sig.bin", base::AsString(*base::Base64RawDecode(sig_text)));
  auto openssl = [&](const fs::path& message) {
    // With -rawin OpenSSL takes the message itself instead of a digest computed beforehand, as
    // plain Ed25519 requires.
    return RunProgram("openssl", {"pkeyutl", "-verify", "-pubin", "-inkey", dir / "spki.pem",
                                  "-rawin", "-in", message, "-sigfile", dir / "sig.bin"});
  };
  ToolRun r = openssl(dir / "message");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Signature Verified Successfully"), std::string::npos) << r.out;
  // The same check refuses a message changed by one byte.
  std::string changed(base::AsString(msg));
  // Flips the lowest bit of the last byte, so the length stays the same and only the content can
  // cause the refusal.
  changed.back() ^= 1;
  WriteText(dir / "changed", changed);
  EXPECT_NE(openssl(dir / "changed").code, 0);
}

}  // namespace
}  // namespace quarrix::release
