// Fixtures for the product tests: temporary folders, a private update root,
// and real sealed bundles and programs that run.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "internal/desktopupdate/jobdir.h"
#include "internal/desktopupdate/products.h"
#include "internal/platform/codeseal/double.h"

namespace quarrix::desktopupdate::testing {

namespace fs = std::filesystem;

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
  Put(app + "/Contents/MacOS/Quarrix", "#!/bin/sh\necho console " + version + "\nexit 0\n", 0755);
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

}  // namespace quarrix::desktopupdate::testing
