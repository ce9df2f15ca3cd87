/*
 * The tests here build kits and packages in memory, pass them to the verifying code and compare
 * the outcome with an expected command, digest or error text. A kit starts as an Invite list,
 * becomes JSON in inviteText, joins the scripts in linuxMembers and is packed by tarOf and gzipAt;
 * packages share those last two steps. Table cases start from an accepted input and change it
 * before packing, because digests are taken over the packed bytes. Install commands are checked by
 * running them against a recording shell or by decoding them back to their script.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/opsbootstrap/internal.h"
#include "internal/opsbootstrap/kit.h"
#include "internal/opsbootstrap/scripts.h"

namespace quarrix::opsbootstrap {
namespace {

// ---- Archive fixtures, written with libarchive's writer ----

struct Member {
  std::string name;
  // Written for type 'f' alone; tarOf gives links and directories no content, whatever stands
  // here.
  std::string data;
  char type = 'f';  // f file, d directory, l symbolic link, h hard link
  // The default has no write bit for group or others, so a package member that leaves it alone
  // does not trip the mode check.
  unsigned mode = 0644;
};

// Write callback for libarchive. It must return the number of bytes it took; it takes the whole
// buffer each time, so libarchive has no remainder to offer again.
la_ssize_t appendTo(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// Returns uncompressed tar bytes. Order and repeated names are kept as given, which lets cases
// build archives with duplicates, and the fixed time stamp makes equal members give equal bytes
// and so equal digests.
std::string tarOf(const std::vector<Member>& members) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // A last block size of 1 turns off padding to a full tar record, so the output stops right after
  // the end-of-archive zeros. BrokenArchives counts back from that end.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, appendTo, nullptr);
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_mtime(e, 0, 0);
    switch (m.type) {
      case 'd':
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, "elsewhere");
        break;
      case 'h':
        // Tar entries become hard links by naming a target, not through a file type of their own,
        // so this one is a regular file in every other respect.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, "invite.json");
        break;
      default:
        archive_entry_set_filetype(e, AE_IFREG);
        // The size has to be known before the header is written, and libarchive accepts no more
        // content than the size declared here.
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
    }
    archive_entry_set_perm(e, m.mode);
    archive_write_header(a, e);
    if (m.type == 'f') archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  // Closing emits the end-of-archive blocks, so out is complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Compresses in one call. Level 9 makes ordinary fixtures; level 0 stores the input uncompressed,
// so the output grows almost byte for byte with it, which kitOfSize relies on.
std::string gzipAt(std::string_view data, int level) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // wrapper.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound leaves room for the whole result, so a single deflate with Z_FINISH can reach the
  // end; the string is trimmed to the real length afterwards.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Decompresses one gzip member. Truncated or damaged input makes inflate return something other
// than Z_OK, which ends the loop and then fails the Z_STREAM_END check instead of spinning.
std::string gunzip(std::string_view gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int r = Z_OK;
  while (r == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(r, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

std::string targz(const std::vector<Member>& members) { return gzipAt(tarOf(members), 9); }

// A missing script fails the test but still yields an empty string, so the caller can go on
// without dereferencing an empty result.
std::string script(std::string_view name) {
  auto text = EmbeddedScript(name);
  EXPECT_TRUE(text) << name;
  return text ? *text : "";
}

base::ByteView bytes(const std::string& s) { return base::AsBytes(s); }

// ---- The invitation record, as the service writes it ----

const std::string kPackageHash(64, 'a');
// Used for both the request and the invitation, so the two agree until a case changes one of them.
const std::string kRoot = std::string(64, 'e');

// Key and raw JSON value, in the service's order.
using Invite = std::vector<std::pair<std::string, std::string>>;

// Adds quotes and escapes nothing. A caller that wants a line feed in the decoded value must pass
// the two characters backslash and n, as the token case does.
std::string jstr(std::string_view s) { return "\"" + std::string(s) + "\""; }

KitRequest linuxRequest() {
  return KitRequest{.ID = "inst-1",
                    .Subject = "web-01",
                    .Platform = "linux-amd64",
                    .URL = "https://ops.example.test/v1/installations/inst-1/kit",
                    .RelayURL = "wss://relay.example.test/ws",
                    .Route = "route-1",
                    .AdminSHA256 = std::string(64, 'b'),
                    .ExpiresAt = 1900000000,
                    .ReleaseRootSHA256 = kRoot};
}

// Builds the record that matches r. The platform name is split at the first dash: "darwin-arm64"
// gives platform "darwin" and goarch "arm64", while the schema says "macos". The trust root,
// token, package digest and sequence are fixed values and do not come from r.
Invite inviteFor(const KitRequest& r) {
  const auto dash = r.Platform.find('-');
  const std::string platform = r.Platform.substr(0, dash);
  const std::string word = platform == "darwin" ? "macos" : platform;
  return {{"schema", jstr("quarrix." + word + "-invitation/v1")},
          {"ssh_public_key", jstr("")},
          {"p2p_stun", "[]"},
          {"id", jstr(r.ID)},
          {"subject", jstr(r.Subject)},
          {"platform", jstr(platform)},
          {"goarch", jstr(r.Platform.substr(dash + 1))},
          {"url", jstr(r.URL)},
          {"relay_url", jstr(r.RelayURL)},
          {"route", jstr(r.Route)},
          {"admin_sha256", jstr(r.AdminSHA256)},
          {"expires_at", std::to_string(r.ExpiresAt)},
          {"token", jstr(std::string(40, 't'))},
          {"release_key_sha256", jstr(kRoot)},
          {"package_sha256", jstr(kPackageHash)},
          {"sequence", "70"}};
}

// Replaces the value in place so the key order stays, or appends the pair when the key is new,
// which is how the unknown "shell" key gets in. The value is raw JSON, so strings go through jstr
// first.
void put(Invite& inv, const std::string& key, const std::string& raw) {
  for (auto& [k, v] : inv) {
    if (k == key) {
      v = raw;
      return;
    }
  }
  inv.emplace_back(key, raw);
}

// Values are pasted in as raw JSON. The comma test looks at the length: only the opening brace is
// there before the first pair.
std::string inviteText(const Invite& inv) {
  std::string out = "{";
  for (const auto& [k, v] : inv) {
    if (out.size() > 1) out += ",";
    out += jstr(k) + ":" + v;
  }
  return out + "}";
}

// Cases address these members by position: 1 is linux.py, 3 is prepare-linux.sh, and the last one
// is what pop_back removes. A reordering here would silently change what those cases test.
std::vector<Member> linuxMembers(const Invite& inv) {
  return {{"invite.json", inviteText(inv)},
          {"linux.py", script("linux.py")},
          {"macos.py", script("macos.py")},
          {"prepare-linux.sh", script("prepare-linux.sh")}};
}

// ---- VerifyAndCommand ----

struct KitCase {
  std::string name;
  // Runs on the finished member list, after the invitation has been turned into text. An empty
  // function leaves the list alone.
  std::function<void(std::vector<Member>&)> kit;
  // Runs before the invitation is turned into text. It may change the request too, which then no
  // longer matches the record built from the earlier request.
  std::function<void(Invite&, KitRequest&)> inv;
  std::string want;  // empty: accepted
};

TEST(VerifyAndCommand, KitsAndInvitations) {
  const std::string kUnsafe = "unsafe installation kit";
  const std::string kOverride = "unexpected hosted installer capability or identity override";
  const std::string kMeta = "installation metadata differs from the approved local request";
  const std::string kToken = "invalid installation download credential";
  // Limits are tested from both sides: tokens of 32 and 128 characters pass while 31 and 129 fail,
  // and sequence 68 passes while 67 fails. The oversized member has 262145 bytes, one more than
  // 256 KiB. Metadata has to match exactly, so even a trailing slash or one second more of
  // lifetime is refused.
  const std::vector<KitCase> cases = {
      {"linux kit", {}, {}, ""},
      {"members in another order",
       [](auto& m) { std::swap(m.front(), m.back()); }, {},
       ""},
      {"a directory", [](auto& m) { m.push_back({"docs", "", 'd'}); }, {}, kUnsafe},
      {"a symbolic link", [](auto& m) { m[1] = {"linux.py", "", 'l'}; }, {}, kUnsafe},
      {"a hard link", [](auto& m) { m[1] = {"linux.py", "", 'h'}; }, {}, kUnsafe},
      {"linux.py twice", [](auto& m) { m.push_back(m[1]); }, {}, kUnsafe},
      {"a member over 256 KiB",
       [](auto& m) { m[1].data.resize(262145, '#'); }, {},
       kUnsafe},
      {"another name",
       [](auto& m) { m.push_back({"README", "hi"}); }, {},
       "unexpected installation member"},
      {"a name in a folder",
       [](auto& m) { m[1].name = "kit/linux.py"; }, {},
       "unexpected installation member"},
      {"no prepare-linux.sh",
       [](auto& m) { m.pop_back(); }, {},
       "incomplete installation kit"},
      {"the Windows installer as well",
       [](auto& m) {
         // The content is the genuine script, so neither an unknown name nor a digest can explain
         // the refusal; it is the extra platform's installer that does not belong in a Linux kit.
         m.push_back({"install-windows.ps1", script("install-windows.ps1")});
       }, {},
       "incomplete installation kit"},
      {"prepare-linux.sh one byte off",
       [](auto& m) { m[3].data.back() ^= 1; }, {},
       "installation script differs from the trusted controller release"},
      {"an extra key", {}, [](auto& i, auto&) { put(i, "shell", "true"); },
       "json: unknown field \"shell\""},
      {"an SSH key", {}, [](auto& i, auto&) { put(i, "ssh_public_key", jstr("ssh-ed25519 A")); },
       kOverride},
      {"a STUN server",
       {}, [](auto& i, auto&) { put(i, "p2p_stun", "[\"stun.example.test:3478\"]"); },
       kOverride},
      {"a schema of another platform",
       {}, [](auto& i, auto&) { put(i, "schema", jstr("quarrix.macos-invitation/v1")); },
       kOverride},
      {"expires a second later",
       {}, [](auto& i, auto& r) { put(i, "expires_at", std::to_string(r.ExpiresAt + 1)); },
       kMeta},
      {"a URL with a trailing slash",
       {}, [](auto& i, auto& r) { put(i, "url", jstr(r.URL + "/")); },
       kMeta},
      {"another subject", {}, [](auto& i, auto&) { put(i, "subject", jstr("web-02")); }, kMeta},
      {"another route", {}, [](auto& i, auto&) { put(i, "route", jstr("route-2")); }, kMeta},
      {"another identity",
       {}, [](auto& i, auto&) { put(i, "admin_sha256", jstr(std::string(64, 'c'))); },
       kMeta},
      {"another relay",
       {}, [](auto& i, auto&) { put(i, "relay_url", jstr("wss://evil.example.test/ws")); },
       kMeta},
      {"a platform name of three parts",
       {}, [](auto&, auto& r) { r.Platform = "linux-amd64-v2"; },
       kMeta},
      {"another trust root",
       {}, [](auto& i, auto&) { put(i, "release_key_sha256", jstr(std::string(64, 'f'))); },
       "hosted installer attempted to replace the release trust root"},
      {"token of 31", {}, [](auto& i, auto&) { put(i, "token", jstr(std::string(31, 't'))); },
       kToken},
      {"token of 32", {}, [](auto& i, auto&) { put(i, "token", jstr(std::string(32, 't'))); },
       ""},
      {"token of 128",
       {}, [](auto& i, auto&) { put(i, "token", jstr(std::string(128, 't'))); },
       ""},
      {"token of 129",
       {}, [](auto& i, auto&) { put(i, "token", jstr(std::string(129, 't'))); },
       kToken},
      {"token with a space",
       {}, [](auto& i, auto&) { put(i, "token", jstr(std::string(20, 't') + " " + std::string(20, 't'))); },
       kToken},
      {"token with a quote",
       {}, [](auto& i, auto&) { put(i, "token", jstr(std::string(40, 't') + "'")); },
       kToken},
      {"token with a line feed",
       {}, [](auto& i, auto&) { put(i, "token", jstr(std::string(40, 't') + "\\n")); },
       kToken},
      {"package digest not hex",
       {}, [](auto& i, auto&) { put(i, "package_sha256", jstr(std::string(64, 'z'))); },
       "invalid signed package digest"},
      {"package digest of 31 bytes",
       {}, [](auto& i, auto&) { put(i, "package_sha256", jstr(std::string(62, 'a'))); },
       "invalid signed package digest"},
      {"sequence 67", {}, [](auto& i, auto&) { put(i, "sequence", "67"); },
       "endpoint package predates the current security baseline"},
      {"sequence 68", {}, [](auto& i, auto&) { put(i, "sequence", "68"); }, ""},
  };
  for (const KitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Request and invitation are rebuilt for each case, so no edit leaks into the next one.
    KitRequest request = linuxRequest();
    Invite inv = inviteFor(request);
    if (c.inv) c.inv(inv, request);
    std::vector<Member> members = linuxMembers(inv);
    if (c.kit) c.kit(members);
    const std::string kit = targz(members);
    auto got = VerifyAndCommand(bytes(kit), request);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      // A failed assertion returns from the test, so the cases after it do not run; the trace
      // above names the one that stopped it.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(VerifyAndCommand, BrokenArchives) {
  const KitRequest request = linuxRequest();
  const std::string tar = tarOf(linuxMembers(inviteFor(request)));
  // Cut inside prepare-linux.sh's content: the member reads short.
  const std::string cut = gzipAt(tar.substr(0, tar.size() - 4096), 9);
  auto got = VerifyAndCommand(bytes(cut), request);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "incomplete installation member");

  // The same tar without compression: the error must come from the gzip layer, not from the tar
  // reader.
  got = VerifyAndCommand(bytes(tar), request);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "gzip: invalid header");

  std::string kit = gzipAt(tar, 9);
  // A gzip member ends in eight bytes, four of CRC-32 and then four of length. The sixth byte from
  // the end is thus the third CRC byte, and the content itself stays intact.
  kit[kit.size() - 6] ^= 0x40;  // the stored checksum
  got = VerifyAndCommand(bytes(kit), request);
  EXPECT_FALSE(got);
}

// A kit padded to an exact size by a second gzip member of zeros after the
// tar stream's end, which the reader never needs.
std::string kitOfSize(const std::string& kit, size_t size) {
  // Starts 64 bytes short to leave room for the second member's header, trailer and stored-block
  // headers, then grows the padding one byte at a time until the total fits. If kit is longer than
  // size - 64 the start value wraps to a huge number, the loop is skipped and the failure below is
  // reported.
  for (size_t n = size - kit.size() - 64; n < size; n++) {
    const std::string padded = kit + gzipAt(std::string(n, '\0'), 0);
    if (padded.size() == size) return padded;
    if (padded.size() > size) break;
  }
  ADD_FAILURE() << "no padding reaches " << size;
  return kit;
}

TEST(VerifyAndCommand, KitSizeLimit) {
  const KitRequest request = linuxRequest();
  const std::string kit = targz(linuxMembers(inviteFor(request)));
  // Exactly kMaxKitBytes is accepted and one byte more is refused, which pins the comparison as
  // "greater than".
  const std::string atLimit = kitOfSize(kit, 163840);
  ASSERT_EQ(atLimit.size(), 163840u);
  auto got = VerifyAndCommand(bytes(atLimit), request);
  EXPECT_TRUE(got) << got.error().Message();
  // The added byte is not valid gzip data either, so expecting the size message also shows that
  // the limit is what gets reported.
  const std::string over = atLimit + std::string(1, '\0');
  got = VerifyAndCommand(bytes(over), request);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "installation kit exceeds limit");
}

TEST(VerifyAndCommand, UncompressedStreamIsBounded) {
  // Members of 0 bytes each cost a header; a long enough run of them passes
  // the 512 KiB mark long before the member count is reached, so the read
  // stops there and the archive reads as cut.
  std::vector<Member> members;
  // Each member is exactly 256 KiB, one byte below the size the table refuses. With two 512-byte
  // headers the first two already take 525,312 bytes, 1,024 more than 512 KiB, so no single member
  // is at fault.
  members.push_back({"invite.json", std::string(262144, ' ')});
  members.push_back({"linux.py", std::string(262144, ' ')});
  members.push_back({"macos.py", std::string(262144, ' ')});
  const std::string kit = targz(members);
  // Runs of spaces compress very well. This makes sure the compressed size is under the kit limit
  // and cannot be the cause of the refusal.
  ASSERT_LT(kit.size(), 163840u);
  auto got = VerifyAndCommand(bytes(kit), linuxRequest());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "incomplete installation member");
}

// Runs the command with a `sh` of our own first on PATH that prints each
// argument it gets followed by a NUL.
std::vector<std::string> recordedArguments(const std::string& command) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kit-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The inner scope closes the file before it is run; otherwise the text might still be in the
    // buffer, and Linux refuses to execute a file that is open for writing.
    std::ofstream rec(dir / "sh");
    rec << "#!/bin/bash\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done\n";
  }
  std::filesystem::permissions(dir / "sh", std::filesystem::perms::owner_all);
  // PATH is replaced, not extended, so a bare `sh` in the command can only find the recorder.
  // popen itself starts its shell by absolute path, and the recorder names bash by absolute path
  // too.
  const std::string full = "PATH='" + dir.string() + "'; export PATH; " + command;
  std::FILE* p = ::popen(full.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p != nullptr) ::pclose(p);
  std::filesystem::remove_all(dir);
  std::vector<std::string> args;
  size_t start = 0;
  // Splitting at NUL keeps line feeds inside an argument, which the bootstrap script has plenty
  // of, and keeps empty arguments. Text after the last NUL is dropped.
  for (size_t i = 0; i < out.size(); i++) {
    if (out[i] == '\0') {
      args.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

TEST(VerifyAndCommand, PosixCommandCarriesTheBootstrapAndFiveArguments) {
  for (const char* platform : {"linux-amd64", "darwin-arm64"}) {
    SCOPED_TRACE(platform);
    KitRequest request = linuxRequest();
    request.Platform = platform;
    // A single quote cannot be escaped inside a single-quoted shell word. The expected form closes
    // the word, adds the quote in double quotes and opens the word again.
    request.URL = "https://ops.example.test/it's/kit";
    request.RelayURL = "wss://relay.example.test/wss://x";
    const std::string kit = targz(linuxMembers(inviteFor(request)));
    auto command = VerifyAndCommand(bytes(kit), request);
    ASSERT_TRUE(command) << command.error().Message();
    EXPECT_NE(command->find("'https://ops.example.test/it'\"'\"'s/kit'"), std::string::npos);
    const auto args = recordedArguments(*command);
    // With `sh -c`, the word after the script becomes $0, so "quarrix-install" is the script's
    // name and the five values after it arrive as $1 to $5.
    const std::vector<std::string> want = {
        "-c",
        script(std::string_view(platform) == "darwin-arm64" ? "bootstrap-macos.sh" : "bootstrap-linux.sh"),
        "quarrix-install",
        request.URL,
        std::string(40, 't'),
        Digest(bytes(kit)),
        kPackageHash,
        "https://relay.example.test/wss://x"};
    EXPECT_EQ(args, want);
  }
}

// The PowerShell expression's script, decoded back.
std::string decodeWindowsCommand(const std::string& command) {
  // This prefix is 66 characters long, the constant that LengthLimitOfCmd adds.
  const std::string prefix = "powershell.exe -NoProfile -ExecutionPolicy Bypass -EncodedCommand ";
  EXPECT_TRUE(command.starts_with(prefix));
  auto utf16 = base::Base64Decode(command.substr(prefix.size()));
  EXPECT_TRUE(utf16);
  if (!utf16) return "";
  std::string expr;
  // -EncodedCommand takes base64 of UTF-16LE text. Each pair has the low byte first, and a zero
  // high byte shows that the expression stays within one-byte characters.
  for (size_t i = 0; i + 1 < utf16->size(); i += 2) {
    EXPECT_EQ((*utf16)[i + 1], 0);
    expr.push_back(static_cast<char>((*utf16)[i]));
  }
  const std::string head =
      "&([ScriptBlock]::Create([IO.StreamReader]::new([IO.Compression.GzipStream]::new([IO."
      "MemoryStream]::new([Convert]::FromBase64String('";
  const std::string tail = "')),[IO.Compression.CompressionMode]::Decompress)).ReadToEnd()))";
  EXPECT_TRUE(expr.starts_with(head) && expr.ends_with(tail)) << expr;
  auto gz = base::Base64Decode(expr.substr(head.size(), expr.size() - head.size() - tail.size()));
  EXPECT_TRUE(gz);
  if (!gz) return "";
  // Bytes 4 to 7 of a gzip header hold the modification time. A real time there would make the
  // command differ from one run to the next for the same kit.
  EXPECT_EQ(gz->size() > 10 ? std::string(gz->begin() + 4, gz->begin() + 8) : "",
            std::string(4, '\0'))
      << "time stamp";
  return gunzip(std::string(gz->begin(), gz->end()));
}

TEST(VerifyAndCommand, WindowsCommandDecodesToTheFilledBootstrap) {
  KitRequest request = linuxRequest();
  request.Platform = "windows-amd64";
  // The quote tests PowerShell escaping, and the literal __TOKEN__ tests that text brought in by
  // one value is not filled in again by the next.
  request.URL = "https://ops.example.test/it's/__TOKEN__";
  const std::vector<Member> members = {{"install-windows.ps1", script("install-windows.ps1")},
                                       {"invite.json", inviteText(inviteFor(request))}};
  const std::string kit = targz(members);
  auto command = VerifyAndCommand(bytes(kit), request);
  ASSERT_TRUE(command) << command.error().Message();
  const std::string filled = decodeWindowsCommand(*command);
  std::string want = script("bootstrap-windows.ps1");
  // Fills one assignment in the expected script independently of the code under test. It hides the
  // namespace's put, and a failed assertion inside leaves only this lambda.
  auto put = [&](const std::string& line, const std::string& value) {
    const std::string from = line + "'__" ;
    const size_t at = want.find(from);
    ASSERT_NE(at, std::string::npos) << line;
    // Everything from the variable name to the line feed is replaced, so the expected line holds
    // nothing after its closing quote.
    want.replace(at, want.find('\n', at) - at, line + "'" + value + "'");
  };
  put("$Url = ", "https://ops.example.test/it''s/__TOKEN__");
  put("$Token = ", std::string(40, 't'));
  put("$KitHash = ", Digest(bytes(kit)));
  put("$PackageHash = ", kPackageHash);
  EXPECT_EQ(filled, want);
  // The same kit always gives the same command.
  EXPECT_EQ(*VerifyAndCommand(bytes(kit), request), *command);

  // Its Linux scripts make a Windows kit incomplete.
  auto linuxKit = VerifyAndCommand(bytes(targz(linuxMembers(inviteFor(request)))), request);
  ASSERT_FALSE(linuxKit);
  EXPECT_EQ(linuxKit.error().Message(), "incomplete installation kit");
}

TEST(WindowsInstallationCommand, LengthLimitOfCmd) {
  // Random text barely compresses, so the command grows with it. Its length
  // is 66 plus a multiple of 4, so the limit falls between 8,190 and 8,194.
  auto b64 = [](size_t n) { return (n + 2) / 3 * 4; };
  // The head and tail that decodeWindowsCommand strips, 132 and 64 characters. Any change to the
  // expression must be made here as well, or the computed lengths go wrong.
  const size_t fixed = 196;  // the expression around the inner base64 text
  std::string text;
  uint32_t x = 12345;
  bool sawOk = false, sawRefused = false;
  while (text.size() < 2650) {
    // A fixed seed and 32-bit wrap-around give the same text on each run. The modulus keeps
    // characters between '!' and 'z'.
    x = x * 1103515245 + 12345;
    text.push_back(static_cast<char>('!' + (x >> 16) % 90));
    // Shorter texts are skipped because they cost a compression each and lie well under the limit.
    if (text.size() < 2450) continue;
    // Base64 is applied twice with a doubling to UTF-16 between. A gzip size of 2136 gives 2848
    // inner characters, (196 + 2848) * 2 = 6088 bytes, 8120 outer characters and a length of 8186,
    // which passes. One byte more gives 2852, 6096, 8128 and 8194, which is refused.
    const size_t length = 66 + b64(2 * (fixed + b64(gzipBest(text).size())));
    auto got = windowsInstallationCommand(text);
    if (length <= 8191) {
      ASSERT_TRUE(got) << length;
      EXPECT_EQ(got->size(), length);
      if (length >= 8180) sawOk = true;
    } else {
      ASSERT_FALSE(got) << length;
      EXPECT_EQ(got.error().Message(),
                "Windows installation command exceeds CMD's 8191-character limit; use a shorter "
                "account service URL");
      if (length <= 8200) sawRefused = true;
    }
  }
  // Guards against a test that proves nothing: if the text range missed the limit, the loop could
  // pass without seeing both sides of it closely.
  EXPECT_TRUE(sawOk && sawRefused);
  auto sample = windowsInstallationCommand(text.substr(0, 500));
  ASSERT_TRUE(sample);
  EXPECT_EQ(decodeWindowsCommand(*sample), text.substr(0, 500));
}

// The URL value holds both a quote and the __TOKEN__ marker. The quote comes out doubled wherever
// the URL is placed, and the marker stays as text instead of becoming "t".
TEST(FillWindowsBootstrap, OnePassDoublesQuotes) {
  EXPECT_EQ(fillWindowsBootstrap("a='__URL__' b='__TOKEN__' __KIT_HASH__ __PACKAGE_HASH__ __URL__",
                                 "u'__TOKEN__", "t", "k", "p"),
            "a='u''__TOKEN__' b='t' k p u''__TOKEN__");
}

// ---- Packages ----

const std::vector<std::string> kLinuxPaths = {
    "package/quarrix-agent", "package/quarrix-agent-portable.service",
    "package/quarrix-agent.manifest.json", "package/quarrix-agent.manifest.sig",
    "package/quarrix-ownerd.service", "package/quarrix-ownerd.socket", "package/quarrix-release",
    "package/quarrix-sessiond", "package/quarrix-sessiond.manifest.json",
    "package/quarrix-sessiond.manifest.sig", "package/quarrix-sessiond.service",
    "package/quarrix-sessiond.socket", "package/install-linux-foundation.sh",
    "package/release-public.pem"};

// The content names its path and release, so no two members and no two releases share a digest.
std::vector<Member> packageMembers(std::string_view release) {
  std::vector<Member> m;
  for (const std::string& path : kLinuxPaths) {
    m.push_back({path, path + " of release " + std::string(release) + "\n", 'f', 0755});
  }
  return m;
}

// Gives the set that pins exactly these members; a repeated name would keep its last digest only.
MemberDigests digestsOf(const std::vector<Member>& members) {
  MemberDigests d;
  for (const Member& m : members) d[m.name] = Digest(bytes(m.data));
  return d;
}

// The digest is taken as it is, without a check, so callers can pass one in capitals or one of
// another package.
std::string kitFor(const std::string& packageHash) {
  KitRequest r = linuxRequest();
  Invite inv = inviteFor(r);
  put(inv, "package_sha256", jstr(packageHash));
  return targz(linuxMembers(inv));
}

struct PackageCase {
  std::string name;
  std::function<void(std::vector<Member>&)> change;
  std::string want;
};

TEST(VerifyPackageForKit, PackagesAgainstTheSets) {
  ReleaseSets sets;
  sets[0]["linux-amd64"] = digestsOf(packageMembers("70"));
  // Slots 1 and 3 stay empty on purpose: finding release 68 means passing over a set that does not
  // know the platform.
  sets[2]["linux-amd64"] = digestsOf(packageMembers("68"));
  const std::string kUnsafe = "unsafe or unknown endpoint package member";
  const std::string kDiffers =
      "endpoint package differs from the independently trusted release file set; update the "
      "controller before using another release";
  // Modes 0775 and 0757 fail for group and other write permission, 04755 for the set-user-id bit,
  // while 0644 is fine because execute bits are not required.
  const std::vector<PackageCase> cases = {
      {"current release", {}, ""},
      {"mode 0644", [](auto& m) { m[0].mode = 0644; }, ""},
      {"mode 0775", [](auto& m) { m[0].mode = 0775; }, kUnsafe},
      {"mode 0757", [](auto& m) { m[0].mode = 0757; }, kUnsafe},
      {"set-user-id", [](auto& m) { m[0].mode = 04755; }, kUnsafe},
      {"an extra member", [](auto& m) { m.push_back({"package/extra", "x"}); }, kUnsafe},
      {"a member twice", [](auto& m) { m.push_back(m[0]); }, kUnsafe},
      {"a symbolic link", [](auto& m) { m[3] = {m[3].name, "", 'l', 0755}; }, kUnsafe},
      {"a directory", [](auto& m) { m.insert(m.begin(), {"package", "", 'd', 0755}); }, kUnsafe},
      {"one member missing", [](auto& m) { m.pop_back(); }, "incomplete endpoint package"},
      {"one byte changed", [](auto& m) { m[5].data[0] ^= 1; }, kDiffers},
      {"an earlier release", [](auto& m) { m = packageMembers("68"); }, ""},
      {"an unknown release", [](auto& m) { m = packageMembers("69"); }, kDiffers},
      {"an earlier release with a member missing",
       [](auto& m) {
         // Release 68 lacks a member here, yet the expected text is about differing content: the
         // error reported is the one from the comparison with the current set, whose first digest
         // already fails.
         m = packageMembers("68");
         m.pop_back();
       },
       kDiffers},
  };
  for (const PackageCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Member> members = packageMembers("70");
    if (c.change) c.change(members);
    const std::string package = targz(members);
    // The kit is made after the change and names the changed package's digest, so the invitation
    // check passes and the member checks decide the outcome.
    const std::string kit = kitFor(Digest(bytes(package)));
    base::Status got = verifyPackageWithSets(bytes(kit), bytes(package), "linux-amd64", sets);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(VerifyPackageForKit, DigestPlatformAndSize) {
  ReleaseSets sets;
  sets[0]["linux-amd64"] = digestsOf(packageMembers("70"));
  const std::string package = targz(packageMembers("70"));
  const std::string hash = Digest(bytes(package));
  // The same digest value in another spelling. It is refused because the comparison is of text and
  // Digest yields lowercase.
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string kDigest = "endpoint package differs from the invitation digest";
  struct Case {
    std::string name, kit, package, platform, want;
  };
  // The oversized package does not match its kit's digest either, so its expected text shows that
  // size is checked first. The platform case has a matching digest, which lets it get as far as
  // the set lookup.
  const std::vector<Case> cases = {
      {"another package's digest", kitFor(std::string(64, 'a')), package, "linux-amd64", kDigest},
      {"the digest in capitals", kitFor(upper), package, "linux-amd64", kDigest},
      {"a kit without invite.json", targz({{"linux.py", "x"}}), package, "linux-amd64", kDigest},
      {"no set for the platform", kitFor(hash), package, "darwin-arm64",
       "platform package is not pinned by this controller release"},
      {"over 64 MiB", kitFor(hash), std::string(67108865, '\0'), "linux-amd64",
       "endpoint package exceeds limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status got = verifyPackageWithSets(bytes(c.kit), bytes(c.package), c.platform, sets);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // The unchanged inputs pass, so the refusals above come from what each case altered.
  EXPECT_TRUE(verifyPackageWithSets(bytes(kitFor(hash)), bytes(package), "linux-amd64", sets));
}

TEST(VerifyPackageForKit, DefaultBuildPinsNothing) {
  // A build that pins real releases would make the expected error depend on them, so the test runs
  // only with four empty sets.
  if (BuiltInReleaseSetsJSON() != "[{},{},{},{}]") GTEST_SKIP() << "this build pins releases";
  const std::string package = targz(packageMembers("70"));
  base::Status got =
      VerifyPackageForKit(bytes(kitFor(Digest(bytes(package)))), bytes(package), "linux-amd64");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "platform package is not pinned by this controller release");
}

TEST(PackageHashFromKit, FirstInviteAnyKeys) {
  // The reader is lenient: "ab" is no valid digest, there is an extra key, and text follows the
  // object. A top-level array is still refused.
  EXPECT_EQ(*packageHashFromKit(bytes(targz({{"invite.json", "{\"package_sha256\":\"ab\",\"x\":1} trailing"}}))),
            "ab");
  auto bad = packageHashFromKit(bytes(targz({{"invite.json", "[1]"}})));
  EXPECT_FALSE(bad);
}

TEST(ReleaseSets, DocumentShape) {
  const std::string d(64, 'd');
  EXPECT_TRUE(ParseReleaseSets("[{},{},{},{}]"));
  EXPECT_TRUE(ParseReleaseSets("[{\"linux-amd64\":{\"package/a\":\"" + d + "\"}},{},{},{}]"));
  // Covers, in turn, a document that is no array, three sets, five sets, a set that is an array, a
  // platform without members, a digest in capitals and one of 63 characters.
  for (const std::string& bad :
       std::vector<std::string>{"{}", "[{},{},{}]", "[{},{},{},{},{}]", "[[],{},{},{}]",
        "[{\"linux-amd64\":{}},{},{},{}]",
        "[{\"linux-amd64\":{\"package/a\":\"" + std::string(64, 'D') + "\"}},{},{},{}]",
        "[{\"linux-amd64\":{\"package/a\":\"" + std::string(63, 'd') + "\"}},{},{},{}]"}) {
    EXPECT_FALSE(ParseReleaseSets(bad)) << bad;
  }
}

}  // namespace
}  // namespace quarrix::opsbootstrap
