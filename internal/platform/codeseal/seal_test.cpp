/*
 * Seals small bundles and single programs in temporary folders, changes something, and checks that
 * verification gives the expected verdict and reason. Good seals come from TestSigningKeys and are
 * checked against BuiltInKeys, so the two must match; RandomSigningKeys gives seals that are well
 * formed but must not pass. Each table case builds and seals its own target, tampers, then
 * verifies, so no case sees another's damage. Bundles carry the seal as a file at kBundleSealPath,
 * programs as a trailer after their own bytes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "internal/platform/codeseal/codeseal.h"
#include "internal/platform/codeseal/double.h"

namespace quarrix::platform::codeseal {
namespace {

namespace fs = std::filesystem;

class Dir {
 public:
  Dir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/codeseal-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~Dir() {
    // The error_code overload reports failure through ec instead of throwing. Links are removed,
    // not followed, so the case that links to /etc/passwd leaves that file alone.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Replaces the whole content and sets the exact mode, whatever the umask or earlier mode. The mode
// is sealed too, so an edit meant to change only bytes must pass the file's own mode; 0644 fits
// the files MakeBundle writes without one.
void Put(const std::string& path, std::string_view data, mode_t mode = 0644) {
  {
    // The inner scope closes the stream, and so flushes the data, before the mode changes.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
  }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Flips the lowest bit of one byte and keeps size and mode, so only the content gives the change
// away. In the bundle's executable, byte 12 is the h of echo, which becomes i.
void FlipByte(const std::string& path, size_t at) {
  std::string s = Slurp(path);
  ASSERT_LT(at, s.size());
  s[at] = static_cast<char>(s[at] ^ 0x01);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  Put(path, s, st.st_mode & 07777);
}

PublicKeys Keys() {
  auto k = BuiltInKeys();
  EXPECT_TRUE(k.has_value());
  return std::move(*k);
}

// A small bundle with nested folders, an empty folder and an executable.
std::string MakeBundle(const std::string& root) {
  const std::string app = root + "/Sorvenet.app";
  fs::create_directories(app + "/Contents/MacOS");
  fs::create_directories(app + "/Contents/Resources/empty");
  Put(app + "/Contents/Info.plist", "<plist/>\n");
  Put(app + "/Contents/MacOS/Quarrix", "#!/bin/sh\necho one\n", 0755);
  Put(app + "/Contents/Resources/page.js", "let x = 1;\n");
  EXPECT_TRUE(Seal(app, TestSigningKeys()).has_value());
  return app;
}

std::string SealFile(const std::string& app) { return app + "/" + std::string(kBundleSealPath); }

// Replaces one line of the seal (found by its prefix) with another.
void EditSealLine(const std::string& app, std::string_view prefix, const std::string& line) {
  std::string s = Slurp(SealFile(app));
  // The newline ties the prefix to the start of a line, so it can't match inside an entry. The
  // seal's first line is therefore out of reach.
  size_t at = s.find("\n" + std::string(prefix));
  ASSERT_NE(at, std::string::npos);
  size_t end = s.find('\n', at + 1);
  // Both newlines stay: with at 20 and end 50, the 29 characters from 21 to 49 are replaced.
  s.replace(at + 1, end - at - 1, line);
  Put(SealFile(app), s);
}

// Gives the first line that starts with prefix, without its newline. The prefix must occur at a
// line start after the first line.
std::string LineOf(const std::string& text, std::string_view prefix) {
  size_t at = text.find("\n" + std::string(prefix));
  size_t end = text.find('\n', at + 1);
  return text.substr(at + 1, end - at - 1);
}

// A check's verdict on app: passed when want is empty, else refused naming
// the bundle with want in its reason.
void ExpectVerdict(const std::string& app, const base::Status& st, const std::string& want) {
  if (want.empty()) {
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return;
  }
  ASSERT_FALSE(st.has_value());
  // rfind from position 0 can match only at the start, so the message must begin with the bundle's
  // path.
  EXPECT_EQ(st.error().Message().rfind(app + ": ", 0), 0u) << st.error().Message();
  EXPECT_NE(st.error().Message().find(want), std::string::npos) << st.error().Message();
}

// A damaged tree must be refused by naming the entry, a damaged seal by naming what is wrong with
// the seal, so the right verdict for the wrong reason fails too. When both signatures are foreign,
// the Ed25519 one is expected to be named first.
TEST(CodeSealTest, BundleTamperedOneThingAtATime) {
  struct Case {
    std::string name;
    std::function<void(const std::string& app)> tamper;
    std::string want;  // substring of the refusal; empty: passes
  };
  // Signatures by foreign keys over a bundle of the same content, for splicing into a good seal.
  // MakeBundle has sealed it already, so the second Seal replaces that one.
  const std::string other_seal = [] {
    Dir d;
    std::string app = MakeBundle(d.Path());
    EXPECT_TRUE(Seal(app, RandomSigningKeys()).has_value());
    return Slurp(SealFile(app));
  }();
  const Case cases[] = {
      {"untouched", [](auto&) {}, ""},
      {"resealed after a change",
       [](auto& a) {
         Put(a + "/Contents/Resources/page.js", "let x = 2;\n");
         ASSERT_TRUE(Seal(a, TestSigningKeys()).has_value());
       },
       ""},
      {"one byte of the executable", [](auto& a) { FlipByte(a + "/Contents/MacOS/Quarrix", 12); },
       "Contents/MacOS/Quarrix: sealed entry was modified"},
      {"one byte appended", [](auto& a) { Put(a + "/Contents/Info.plist", "<plist/>\n\n"); },
       "Contents/Info.plist: sealed entry was modified"},
      {"mode of a file",
       [](auto& a) { ASSERT_EQ(::chmod((a + "/Contents/MacOS/Quarrix").c_str(), 0775), 0); },
       "Contents/MacOS/Quarrix: sealed entry was modified"},
      {"mode of a folder",
       [](auto& a) { ASSERT_EQ(::chmod((a + "/Contents/Resources/empty").c_str(), 0700), 0); },
       "Contents/Resources/empty: sealed entry was modified"},
      {"file added", [](auto& a) { Put(a + "/Contents/MacOS/helper", "x"); },
       "Contents/MacOS/helper: entry is not sealed"},
      {"folder added", [](auto& a) { fs::create_directory(a + "/Contents/Plugins"); },
       "Contents/Plugins: entry is not sealed"},
      {"file beside the seal", [](auto& a) { Put(a + "/Contents/_CodeSignature/extra", ""); },
       "Contents/_CodeSignature/extra: entry is not sealed"},
      {"file removed", [](auto& a) { fs::remove(a + "/Contents/Resources/page.js"); },
       "Contents/Resources/page.js: sealed entry is missing"},
      {"empty folder removed", [](auto& a) { fs::remove(a + "/Contents/Resources/empty"); },
       "Contents/Resources/empty: sealed entry is missing"},
      {"file turned into a folder",
       [](auto& a) {
         // The path is still listed but is now another kind of entry, so it counts as modified,
         // not missing.
         fs::remove(a + "/Contents/Resources/page.js");
         fs::create_directory(a + "/Contents/Resources/page.js");
       },
       "Contents/Resources/page.js: sealed entry was modified"},
      {"link added",
       [](auto& a) { fs::create_symlink("/etc/passwd", a + "/Contents/Resources/link"); },
       "Contents/Resources/link: symbolic link in bundle"},
      {"file swapped for a link to the same bytes",
       [](auto& a) {
         const std::string p = a + "/Contents/Info.plist";
         // Moved beside the bundle, not within it, where the moved file would itself be an
         // unsealed entry and blur the reason.
         fs::rename(p, a + "/../elsewhere");
         fs::create_symlink(a + "/../elsewhere", p);
       },
       "Contents/Info.plist: symbolic link in bundle"},
      {"pipe added", [](auto& a) { ASSERT_EQ(::mkfifo((a + "/Contents/fifo").c_str(), 0600), 0); },
       "Contents/fifo: special file in bundle"},
      {"seal removed", [](auto& a) { fs::remove(SealFile(a)); }, "no code seal"},
      {"seal is a link",
       [](auto& a) {
         // The link leads to the untouched seal, so its signatures would hold if it were followed;
         // the link itself must be refused.
         fs::rename(SealFile(a), a + "/../seal");
         fs::create_symlink(a + "/../seal", SealFile(a));
       },
       "code seal is a symbolic link"},
      {"one byte of a listed size",
       [](auto& a) {
         std::string s = Slurp(SealFile(a));
         std::string line = LineOf(s, "file 0644 9 ");
         std::string edited = line;
         // Info.plist holds 9 bytes, and that digit is at index 10, after "file " and "0644 " with
         // 5 characters each. The signature must be what fails, before the false size is compared
         // with the file.
         edited.replace(10, 1, "8");
         EditSealLine(a, "file 0644 9 ", edited);
       },
       "code seal signature is invalid (Ed25519)"},
      {"entry dropped from the seal",
       [](auto& a) {
         std::string s = Slurp(SealFile(a));
         std::string line = LineOf(s, "dir 0755 - - Contents/Resources/empty");
         // The extra character is the line's newline, so no blank line is left and the signature,
         // not the format, must catch the loss.
         s.erase(s.find(line), line.size() + 1);
         Put(SealFile(a), s);
       },
       "code seal signature is invalid (Ed25519)"},
      {"Ed25519 signature of other keys",
       [&](auto& a) { EditSealLine(a, "ed25519 ", LineOf(other_seal, "ed25519 ")); },
       "code seal signature is invalid (Ed25519)"},
      {"ML-DSA-65 signature of other keys",
       [&](auto& a) { EditSealLine(a, "ml-dsa-65 ", LineOf(other_seal, "ml-dsa-65 ")); },
       "code seal signature is invalid (ML-DSA-65)"},
      {"sealed with other keys",
       [](auto& a) { ASSERT_TRUE(Seal(a, RandomSigningKeys()).has_value()); },
       "code seal signature is invalid (Ed25519)"},
      {"ML-DSA-65 line missing",
       [](auto& a) {
         std::string s = Slurp(SealFile(a));
         s.erase(s.find("ml-dsa-65 "));
         Put(SealFile(a), s);
       },
       "code seal is malformed"},
      {"seal empty", [](auto& a) { Put(SealFile(a), ""); }, "code seal is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir d;
    const std::string app = MakeBundle(d.Path());
    c.tamper(app);
    ExpectVerdict(app, VerifyWith(app, Keys()), c.want);
  }
}

// More files than are hashed at once, in several folders, each its own
// bytes: every file's digest must land on its own entry.
TEST(CodeSealTest, BundleOfManyFilesChecksEachOne) {
  constexpr int kFiles = 120;
  const auto name = [](int i) {
    return "Contents/Resources/" + std::to_string(i % 3) + "/f" + std::to_string(i);
  };
  struct Case {
    std::string name;
    std::function<void(const std::string& app)> tamper;
    std::string want;  // substring of the refusal; empty: passes
  };
  const Case cases[] = {
      {"untouched", [](auto&) {}, ""},
      {"first file", [&](auto& a) { FlipByte(a + "/" + name(0), 3); }, name(0) + ": sealed"},
      {"a middle file", [&](auto& a) { FlipByte(a + "/" + name(61), 0); }, name(61) + ": sealed"},
      {"last file", [&](auto& a) { FlipByte(a + "/" + name(kFiles - 1), 5); },
       name(kFiles - 1) + ": sealed"},
      {"two files of one size swap their bytes",
       [&](auto& a) {
         // Sizes and modes still agree after the swap, so only the digests differ. Both files are
         // now wrong; the one named is file 10, in folder 1, ahead of file 20 in folder 2.
         const std::string x = Slurp(a + "/" + name(10)), y = Slurp(a + "/" + name(20));
         Put(a + "/" + name(10), y);
         Put(a + "/" + name(20), x);
       },
       name(10) + ": sealed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir d;
    const std::string app = d.Path() + "/Sorvenet.app";
    for (int i = 0; i < 3; i++) {
      fs::create_directories(app + "/Contents/Resources/" + std::to_string(i));
    }
    for (int i = 0; i < kFiles; i++) {
      // Adding 1000 keeps the numbers at four digits, 1000 to 1119, so each file has its own text
      // but all are 10 bytes long.
      Put(app + "/" + name(i), "file " + std::to_string(1000 + i) + "\n");
    }
    ASSERT_TRUE(Seal(app, TestSigningKeys()).has_value());
    c.tamper(app);
    ExpectVerdict(app, VerifyWith(app, Keys()), c.want);
  }
}

TEST(CodeSealTest, BundleReachedThroughALinkIsRefused) {
  Dir d;
  const std::string app = MakeBundle(d.Path());
  fs::create_symlink(app, d.Path() + "/Linked.app");
  auto st = VerifyWith(d.Path() + "/Linked.app", Keys());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), d.Path() + "/Linked.app: is a symbolic link");
}

TEST(CodeSealTest, EveryByteOfTheSealCounts) {
  Dir d;
  const std::string app = MakeBundle(d.Path());
  const std::string seal = Slurp(SealFile(app));
  // A stride keeps this to about a hundred checks while touching every part
  // of the text: header, entries, both signatures.
  const size_t stride = seal.size() / 97 + 1;
  for (size_t at = 0; at < seal.size(); at += stride) {
    std::string s = seal;
    s[at] = static_cast<char>(s[at] ^ 0x04);
    Put(SealFile(app), s);
    EXPECT_FALSE(VerifyWith(app, Keys()).has_value()) << "byte " << at;
  }
  // With the original text back the bundle passes, which ties the refusals above to the flipped
  // bytes.
  Put(SealFile(app), seal);
  EXPECT_TRUE(VerifyWith(app, Keys()).has_value());
}

// Gives the exit code of the program run without arguments, or -1 if it did not exit normally. A
// result of 127 can mean that exec itself failed.
int RunProgram(const std::string& path) {
  pid_t pid = ::fork();
  // Exec returns only on failure; _exit then ends the child without running the test program's
  // exit handlers or flushing its copied buffers a second time.
  if (pid == 0) {
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CodeSealTest, ProgramCarriesItsSealAndStillRuns) {
  Dir d;
  const std::string prog = d.Path() + "/quarrix";
  fs::copy_file("/bin/true", prog);
  ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
  const auto plain_size = fs::file_size(prog);
  ASSERT_TRUE(Seal(prog, TestSigningKeys()).has_value());
  EXPECT_GT(fs::file_size(prog), plain_size);
  EXPECT_TRUE(VerifyWith(prog, Keys()).has_value());
  EXPECT_EQ(RunProgram(prog), 0);

  // Sealing again replaces the trailer: same size, other bytes (ML-DSA-65
  // signatures are randomised), still valid.
  const std::string first = Slurp(prog);
  ASSERT_TRUE(Seal(prog, TestSigningKeys()).has_value());
  const std::string second = Slurp(prog);
  EXPECT_EQ(first.size(), second.size());
  EXPECT_NE(first, second);
  EXPECT_EQ(first.substr(0, plain_size), second.substr(0, plain_size));
  EXPECT_TRUE(VerifyWith(prog, Keys()).has_value());
}

// Here plain is the length before sealing, so offsets from it onward lie in the trailer: plain +
// 30 hits the seal, while 100 hits the program.
TEST(CodeSealTest, ProgramTamperedOneThingAtATime) {
  struct Case {
    std::string name;
    std::function<void(const std::string& prog, size_t plain)> tamper;
    std::string want;
  };
  const Case cases[] = {
      {"one byte of the program", [](auto& p, size_t) { FlipByte(p, 100); },
       "sealed program was modified"},
      {"one byte of the trailer's entry", [](auto& p, size_t plain) { FlipByte(p, plain + 30); },
       "code seal signature is invalid (Ed25519)"},
      {"last byte of the ML-DSA-65 signature",
       [](auto& p, size_t) {
         // Another valid Base64 digit, so the text still decodes.
         std::string s = Slurp(p);
         // The last 24 bytes follow the seal text and start with its length; three characters
         // further back is near the signature's end.
         char& c = s[s.size() - 24 - 3];
         c = c == 'A' ? 'B' : 'A';
         Put(p, s, 0755);
       },
       "code seal signature is invalid (ML-DSA-65)"},
      {"mode", [](auto& p, size_t) { ASSERT_EQ(::chmod(p.c_str(), 0775), 0); },
       "sealed program was modified"},
      {"trailer cut off", [](auto& p, size_t plain) { fs::resize_file(p, plain); }, "no code seal"},
      {"byte appended after the trailer",
       [](auto& p, size_t) {
         // The trailer has to end the file, so one more byte hides it and the verdict is a missing
         // seal, not a malformed one.
         std::ofstream f(p, std::ios::binary | std::ios::app);
         f << 'x';
       },
       "no code seal"},
      {"length in the trailer off by one",
       [](auto& p, size_t) { FlipByte(p, fs::file_size(p) - 24); }, "code seal is malformed"},
      {"sealed with other keys",
       [](auto& p, size_t) { ASSERT_TRUE(Seal(p, RandomSigningKeys()).has_value()); },
       "code seal signature is invalid (Ed25519)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir d;
    const std::string prog = d.Path() + "/quarrix";
    fs::copy_file("/bin/true", prog);
    ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
    const size_t plain = fs::file_size(prog);
    ASSERT_TRUE(Seal(prog, TestSigningKeys()).has_value());
    c.tamper(prog, plain);
    auto st = VerifyWith(prog, Keys());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), prog + ": " + c.want);
  }
}

TEST(CodeSealTest, BuiltInCheckTrustsTheTestKeysOnly) {
  Dir d;
  const std::string app = MakeBundle(d.Path());
  EXPECT_TRUE(Verify(app).has_value());
  ASSERT_TRUE(Seal(app, RandomSigningKeys()).has_value());
  EXPECT_FALSE(Verify(app).has_value());
  auto missing = Verify(d.Path() + "/none");
  ASSERT_FALSE(missing.has_value());
  // A missing path must stay recognisable as ErrNotExist, so that callers can tell it from a
  // refused seal.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

}  // namespace
}  // namespace quarrix::platform::codeseal
