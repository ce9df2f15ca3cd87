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
#include "internal/release/release.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::release {
namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int code = -1;
  std::string out, err;
};

ToolRun RunProgram(const std::string& path, std::vector<std::string> args) {
  base::BufferWriter out, err;
  base::Command cmd{.Path = path, .Args = std::move(args), .Stdout = &out, .Stderr = &err};
  auto proc = base::Process::Start(base::Context::Background(), std::move(cmd));
  EXPECT_TRUE(proc) << proc.error().Message();
  if (!proc) return {};
  base::IgnoreError(proc->Wait());
  return {proc->ExitCode(), std::string(base::AsString(out.Data())),
          std::string(base::AsString(err.Data()))};
}

ToolRun Tool(std::vector<std::string> args) {
  return RunProgram(QUARRIX_RELEASE_BINARY, std::move(args));
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

class ReleaseTool : public ::testing::Test {
 protected:
  void SetUp() override {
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
  EXPECT_EQ(pub.size(), 145u);
  EXPECT_TRUE(pub.starts_with("-----BEGIN QUARRIX RELEASE PUBLIC KEY-----\n"));
  // Never over an existing key, and no half pair from a refusal.
  ToolRun r = Tool({"keygen", "--private", dir / "other.pem", "--public", dir / "public.pem"});
  EXPECT_EQ(r.code, 1);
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
  const std::string sig = ReadText(dir / "m.sig");
  EXPECT_EQ(sig.size(), 87u);  // 86 characters and a line feed
}

TEST_F(ReleaseTool, RefusalsExitOneWithTheMessage) {
  ToolRun r = Tool(VerifyArgs("71"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "release sequence 70 is below required minimum 71\n");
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
  EXPECT_EQ(Tool({}).code, 2);
}

TEST_F(ReleaseTool, SignRefusesWhatVerifyWould) {
  ToolRun r =
      Tool({"sign", "--artifact", dir / "artifact", "--component", "Agent", "--version", "1.0.0",
            "--sequence", "1", "--goos", "linux", "--goarch", "amd64", "--key", dir / "private.pem",
            "--manifest", dir / "x.json", "--signature", dir / "x.sig"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "release component, version, or platform is invalid\n");
  EXPECT_FALSE(fs::exists(dir / "x.json"));
  // A private key readable by others is not used.
  fs::permissions(dir / "private.pem", fs::perms::group_read, fs::perm_options::add);
  r = Tool({"sign", "--artifact", dir / "artifact", "--component", "agent", "--version", "1.0.0",
            "--sequence", "1", "--goos", "linux", "--goarch", "amd64", "--key", dir / "private.pem",
            "--manifest", dir / "x.json", "--signature", dir / "x.sig"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("insecure permissions"), std::string::npos) << r.err;
}

// The signature is plain Ed25519 over the label, a NUL byte and the trimmed
// manifest, as the system's OpenSSL command checks it.
TEST_F(ReleaseTool, OpenSSLCommandAgrees) {
  std::string spki = pub;
  const std::string type = "QUARRIX RELEASE PUBLIC KEY";
  for (size_t at; (at = spki.find(type)) != std::string::npos;)
    spki.replace(at, type.size(), "PUBLIC KEY");
  WriteText(dir / "spki.pem", spki);
  const base::Bytes msg = SignatureInput(ReadText(dir / "m.json"));
  WriteText(dir / "message", base::AsString(msg));
  std::string sig_text = ReadText(dir / "m.sig");
  sig_text.pop_back();
  WriteText(dir / "sig.bin", base::AsString(*base::Base64RawDecode(sig_text)));
  auto openssl = [&](const fs::path& message) {
    return RunProgram("openssl", {"pkeyutl", "-verify", "-pubin", "-inkey", dir / "spki.pem",
                                  "-rawin", "-in", message, "-sigfile", dir / "sig.bin"});
  };
  ToolRun r = openssl(dir / "message");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Signature Verified Successfully"), std::string::npos) << r.out;
  // The same check refuses a message changed by one byte.
  std::string changed(base::AsString(msg));
  changed.back() ^= 1;
  WriteText(dir / "changed", changed);
  EXPECT_NE(openssl(dir / "changed").code, 0);
}

}  // namespace
}  // namespace quarrix::release
