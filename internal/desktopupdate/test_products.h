// Fixtures for the product tests: temporary folders, a private update root,
// and real sealed bundles and programs that run.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/io.h"
#include "internal/base/process.h"
#include "internal/desktopupdate/feed.h"
#include "internal/desktopupdate/jobdir.h"
#include "internal/desktopupdate/products.h"
#include "internal/platform/codeseal/double.h"
#include "internal/release/keys.h"
#include "internal/release/release.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::desktopupdate::testing {

namespace fs = std::filesystem;

// The products live at their real paths: the test process gets a mount
// namespace of its own with fresh memory-backed folders over /Applications,
// /usr/local/bin and /tmp (root only, as CI runs), gone with the process.
// An empty /Applications is made on the machine when it has none, to mount
// over; it is left in place, since another test process may be using it.
inline bool EnterProductPaths() {
  if (::geteuid() != 0) return false;
  if (::mkdir("/Applications", 0755) != 0 && errno != EEXIST) return false;
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return false;
  }
  for (const char* dir : {"/Applications", "/usr/local/bin", "/tmp"}) {
    if (::mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return false;
  }
  return true;
}

// Entered once, before any test runs (and before any thread starts).
inline const bool kProductPaths = EnterProductPaths();

inline const std::string kSorvenet = "/Applications/Sorvenet.app";
inline const std::string kSorvane = "/Applications/Sorvane.app";
inline const std::string kCLI(kCLITarget);
inline const std::string kChanged = "installed application changed; refusing replacement";

// What a product prints when started, or the error of its run.
inline std::string Output(const std::string& program) {
  base::BufferWriter out;
  auto proc = base::Process::Start(base::Context::Background(),
                                   base::Command{.Path = program, .Stdout = &out});
  if (!proc) return proc.error().Message();
  if (auto st = proc->Wait(); !st) return st.error().Message();
  return std::string(out.Data().begin(), out.Data().end());
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/dupd-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

inline void Put(const std::string& path, std::string_view data, mode_t mode = 0644) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
  }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// XDG_CONFIG_HOME pointed at a fresh folder for the test's life, so the
// update root is private to it. Set before any thread starts.
class PrivateRoot {
 public:
  PrivateRoot() {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old != nullptr) old_ = old;
    ::setenv("XDG_CONFIG_HOME", dir_.Path().c_str(), 1);
  }
  ~PrivateRoot() {
    if (old_) {
      ::setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  const std::string& Config() const { return dir_.Path(); }
  std::string Jobs() const { return dir_.Path() + "/quarrix/updates/jobs"; }
  // A fresh private job directory.
  std::string NewJob(const std::string& name = "job-test") const {
    fs::create_directories(Jobs());
    const std::string job = Jobs() + "/" + name;
    fs::create_directory(job);
    ::chmod(job.c_str(), 0700);
    return job;
  }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

// A sealed bundle whose executable prints its version and whose property
// list names it; variants differ in their version text.
inline void MakeApp(const std::string& app, const std::string& version,
                    std::string_view identifier = kAppBundleIdentifier) {
  fs::create_directories(app + "/Contents/MacOS");
  fs::create_directories(app + "/Contents/Resources");
  Put(app + "/Contents/Info.plist",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "\t<key>CFBundleIdentifier</key>\n\t<string>" +
          std::string(identifier) +
          "</string>\n"
          "\t<key>CFBundleExecutable</key>\n\t<string>Quarrix</string>\n"
          "\t<key>QuarrixReleaseVersion</key>\n\t<string>" +
          version + "</string>\n</dict>\n</plist>\n");
  // On trial it acknowledges its start at once with its own digest, as the
  // console's page does once it has loaded.
  Put(app + "/Contents/MacOS/Quarrix",
      "#!/bin/sh\n"
      "if [ \"$1\" = --sorvenet-update-trial ]; then\n"
      "  d=$(sha256sum \"$0\") && printf %s \"${d%% *}\" > \"$2/healthy.new\" &&\n"
      "    mv \"$2/healthy.new\" \"$2/healthy\"\n"
      "fi\n"
      "echo console " +
          version + "\nexit 0\n",
      0755);
  Put(app + "/Contents/Resources/page.html", "<p>" + version + "</p>\n");
  ASSERT_TRUE(platform::codeseal::Seal(app, platform::codeseal::TestSigningKeys()).has_value());
}

// A sealed command-line program that prints its version; the seal trails
// after its last command.
inline void MakeCLI(const std::string& path, const std::string& version) {
  Put(path, "#!/bin/sh\necho cli " + version + "\nexit 0\n", 0755);
  ASSERT_TRUE(platform::codeseal::Seal(path, platform::codeseal::TestSigningKeys()).has_value());
}

// A payload directory with both products of version, and what the feed
// would announce for it.
inline Candidate MakePayload(const std::string& payload, const std::string& version) {
  fs::create_directories(payload);
  MakeApp(payload + "/" + std::string(kPayloadApp), version);
  MakeCLI(payload + "/" + std::string(kPayloadCLI), version);
  return Candidate{
      .AppSHA256 = *Digest(appBinary(payload + "/" + std::string(kPayloadApp))),
      .CLISHA256 = *Digest(payload + "/" + std::string(kPayloadCLI)),
      .Version = version,
  };
}

// Every entry under root with its mode and content, for byte-for-byte
// comparisons of a product before and after.
inline std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return out;
  auto add = [&](const fs::path& p) {
    struct stat s {};
    ::lstat(p.c_str(), &s);
    std::string rel = p.string().substr(root.size());
    std::string v = std::to_string(s.st_mode);
    if (S_ISREG(s.st_mode)) v += ":" + Slurp(p);
    out[rel] = v;
  };
  add(root);
  if (S_ISDIR(st.st_mode)) {
    for (const auto& e : fs::recursive_directory_iterator(root)) add(e.path());
  }
  return out;
}

#ifdef QUARRIX_RELEASE_TEST_PRIVATE_KEY
// A feed document announcing candidate with a kit of that digest, signed
// with this build's test release key.
inline std::string SignedFeed(const Candidate& c, const std::string& kit_sha256,
                              uint64_t sequence = 102) {
  auto pem =
      base::ReadFileLimited(QUARRIX_RELEASE_TEST_PRIVATE_KEY, base::ReadOptions{.limit = 4096});
  if (!pem) return "";
  auto key = release::ParsePrivateKeyPEM(*pem);
  if (!key) return "";
  const Channel ch{.Schema = std::string(kChannelSchema),
                   .Version = c.Version,
                   .Sequence = sequence,
                   .KitURL = "https://update.sorvenet.app/kits/" + c.Version + ".zip",
                   .KitSHA256 = kit_sha256,
                   .KitSize = 3,
                   .AppSHA256 = c.AppSHA256,
                   .CLISHA256 = c.CLISHA256,
                   .NotesURL = "https://update.sorvenet.app/notes/" + c.Version};
  const std::string payload = base::ToJSON(ch);
  release::Manifest m{.Format = std::string(release::kManifestFormat),
                      .Component = std::string(kChannelComponent),
                      .Version = ch.Version,
                      .Sequence = ch.Sequence,
                      .GOOS = std::string(kChannelGOOS),
                      .GOARCH = std::string(kChannelGOARCH),
                      .Size = static_cast<int64_t>(payload.size()),
                      .SHA256 = base::HexEncode(tls::cryptoutil::Sha256(base::AsBytes(payload))),
                      .CreatedUnix = 1765000000};
  const std::string text = base::ToJSONIndent(m, "", "  ") + "\n";
  Envelope env{.Payload = base::Base64Encode(base::AsBytes(payload)),
               .Manifest = base::Base64Encode(base::AsBytes(text)),
               .Signature = *release::SignManifest(key->get(), text)};
  return base::ToJSON(env);
}
#endif

}  // namespace quarrix::desktopupdate::testing
