// The signed feed, zip archives and real kits of the update stand-in.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/platform/codeseal/double.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "testing/updatefeed/updatefeed.h"

namespace quarrix::testing {
namespace {

namespace fs = std::filesystem;
namespace cu = tls::cryptoutil;

// The release signature rule, kept here on purpose: a label, a NUL byte and
// the manifest file without white space at either end.
constexpr std::string_view kSignatureLabel = "Quarrix release manifest v1";
// The label the release key file carries. ReleaseKey swaps it for the standard one, the name
// OpenSSL's PEM reader looks for.
constexpr std::string_view kPrivateLabel = "QUARRIX RELEASE PRIVATE KEY";

// The quotation marks come with the result, so SignFeed writes none around these values.
std::string Quote(std::string_view s) {
  std::string out;
  base::AppendJSONString(out, s);
  return out;
}

// Relabels a copy of the key text, then parses it. The loop changes the BEGIN and the END line
// alike, and it ends because the new label does not contain the old one.
base::Result<cu::PKey> ReleaseKey(std::string_view key_pem) {
  std::string pem(key_pem);
  for (size_t at; (at = pem.find(kPrivateLabel)) != std::string::npos;) {
    pem.replace(at, kPrivateLabel.size(), "PRIVATE KEY");
  }
  // The BIO reads pem's own memory without a copy, so pem must stay unchanged and outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return base::Error("update feed stand-in: no release private key");
  return cu::PKey(key);
}

// Returns a view into s, empty when s is all white space. The casts matter because std::isspace is
// undefined for negative char values.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The bitwise, reflected CRC-32 that zip uses. The subtraction turns the low bit into a mask of
// all ones or all zeros, so the polynomial is applied only when that bit is set. Empty data gives
// 0.
uint32_t CRC32(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Appends the low bytes of v, least significant first: Le(out, 20, 2) adds 14 00 in hexadecimal.
// Higher bytes are dropped, so v must fit the width.
void Le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mode is set by chmod and not at creation because the umask does not affect chmod; BuildKit
// later copies these bits into the zip.
base::Status Put(const fs::path& p, std::string_view data, mode_t mode) {
  {
    // The inner scope closes the stream, and so flushes it, before the mode is changed.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) return base::Errorf("update feed stand-in: cannot write %s", p.string());
  }
  if (::chmod(p.c_str(), mode) != 0) return base::Errorf("chmod %s", p.string());
  return base::Ok();
}

// The version is part of the program's bytes, so kits of different versions also differ in their
// program hashes.
std::string Script(std::string_view what, std::string_view version) {
  return "#!/bin/sh\necho " + std::string(what) + " " + std::string(version) + "\nexit 0\n";
}

}  // namespace

std::string SHA256Hex(std::string_view data) {
  return base::HexEncode(cu::Sha256(base::AsBytes(data)));
}

// The signature covers the manifest alone. The payload is bound through the size and SHA-256 the
// manifest states, so the payload must be final before the manifest is built.
base::Result<std::string> SignFeed(std::string_view key_pem, const FeedAnnouncement& a) {
  cu::PKey key = TRY(ReleaseKey(key_pem));
  const std::string payload =
      "{\"schema\":" + Quote(a.schema) + ",\"version\":" + Quote(a.version) +
      ",\"sequence\":" + std::to_string(a.sequence) + ",\"kit_url\":" + Quote(a.kitURL) +
      ",\"kit_sha256\":" + Quote(a.kitSHA256) + ",\"kit_size\":" + std::to_string(a.kitSize) +
      ",\"app_sha256\":" + Quote(a.appSHA256) + ",\"cli_sha256\":" + Quote(a.cliSHA256) +
      ",\"notes_url\":" + Quote(a.notesURL) + "}";
  const std::string manifest =
      "{\n  \"format\": \"quarrix-release-v1\",\n"
      "  \"component\": \"quarrix-desktop-update-channel\",\n"
      "  \"version\": " + Quote(a.version) + ",\n"
      "  \"sequence\": " + std::to_string(a.sequence) + ",\n"
      "  \"goos\": \"darwin\",\n  \"goarch\": \"universal\",\n"
      "  \"size\": " + std::to_string(payload.size()) + ",\n"
      "  \"sha256\": \"" + SHA256Hex(payload) + "\",\n"
      "  \"created_unix\": 1765000000\n}\n";
  // The NUL is pushed separately because one inside a literal would end the string there. The
  // manifest's final newline is left out of the signed message but stays in the document, so a
  // verifier has to trim too.
  std::string message(kSignatureLabel);
  message.push_back('\0');
  message += TrimSpace(manifest);
  const base::Bytes sig = TRY(cu::Ed25519Sign(key.get(), base::AsBytes(message)));
  // Base64 carries payload and manifest byte for byte, which the hash and the signature depend on,
  // and its alphabet needs no JSON escaping.
  return "{\"payload\":\"" + base::Base64Encode(base::AsBytes(payload)) + "\",\"manifest\":\"" +
         base::Base64Encode(base::AsBytes(manifest)) + "\",\"signature\":\"" +
         base::Base64RawEncode(sig) + "\"}";
}

KitMember KitDir(std::string name) { return {.name = std::move(name), .mode = 040755}; }
KitMember KitFile(std::string name, std::string data, uint32_t mode) {
  return {.name = std::move(name), .data = std::move(data), .mode = 0100000 | mode};
}
// A link's target is stored as the member's data, the way Unix zip tools keep it.
KitMember KitLink(std::string name, std::string target) {
  return {.name = std::move(name), .data = std::move(target), .mode = 0120777};
}

// Local headers and data go straight to out while the matching directory records gather in
// central, which is appended last. No zip64 records are written, so counts must fit 16 bits, and
// sizes and offsets 32.
std::string Zip(const std::vector<KitMember>& members) {
  std::string out, central;
  for (const KitMember& m : members) {
    const uint32_t crc = m.crc.value_or(CRC32(m.data));
    // The stored size stays true even when declared is set; only the unpacked size changes. Five
    // bytes declared as 9 are written as 5 stored, 9 unpacked, and the next member is still found.
    const uint32_t size = static_cast<uint32_t>(m.data.size());
    const uint32_t declared = m.declared.value_or(size);
    const size_t offset = out.size();
    Le(out, 0x04034b50, 4);
    Le(out, 20, 2);
    Le(out, 0, 2);  // flags
    Le(out, 0, 2);  // stored
    Le(out, 0, 2);
    // A fixed DOS date, 1 January 1980, so equal members give equal archive bytes and hashes.
    Le(out, 0x21, 2);
    Le(out, crc, 4);
    Le(out, size, 4);
    Le(out, declared, 4);
    Le(out, m.name.size(), 2);
    Le(out, 0, 2);
    out += m.name;
    out += m.data;

    Le(central, 0x02014b50, 4);
    Le(central, (3 << 8) | 20, 2);  // made on Unix, so the mode counts
    Le(central, 20, 2);
    Le(central, 0, 2);
    Le(central, 0, 2);
    Le(central, 0, 2);
    Le(central, 0x21, 2);
    Le(central, crc, 4);
    Le(central, size, 4);
    Le(central, declared, 4);
    Le(central, m.name.size(), 2);
    Le(central, 0, 2);
    Le(central, 0, 2);
    Le(central, 0, 2);
    Le(central, 0, 2);
    // The upper half holds the Unix mode, the low byte the DOS folder flag: mode 040755 becomes
    // 0x41ED0010.
    Le(central, (uint64_t{m.mode} << 16) | ((m.mode & 0170000) == 040000 ? 0x10 : 0), 4);
    Le(central, offset, 4);
    central += m.name;
  }
  const size_t cd_offset = out.size();
  out += central;
  Le(out, 0x06054b50, 4);
  Le(out, 0, 2);
  Le(out, 0, 2);
  Le(out, members.size(), 2);
  Le(out, members.size(), 2);
  Le(out, central.size(), 4);
  Le(out, cd_offset, 4);
  Le(out, 0, 2);
  return out;
}

// Lays the products out in a temporary folder, seals them there, then reads everything back, so
// the hashes and the zip describe the sealed files.
base::Result<Kit> BuildKit(const KitOptions& opts) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp writes the final name over the X's, hence the mutable
  // string.
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kit-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Error("update feed stand-in: mkdtemp");
  const fs::path root = tmpl;
  // Removes the folder on every return below, including those TRY makes; the error_code form keeps
  // the destructor from throwing.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{root};

  const fs::path app = root / "Sorvenet.app";
  for (const fs::path& d : {app, app / "Contents", app / "Contents/MacOS", app / "Contents/Resources"}) {
    fs::create_directory(d);
    ::chmod(d.c_str(), 0755);
  }
  TRY(Put(app / "Contents/Info.plist",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
          "\t<key>CFBundleIdentifier</key>\n\t<string>" + opts.identifier +
              "</string>\n\t<key>CFBundleExecutable</key>\n\t<string>Quarrix</string>\n"
              "\t<key>QuarrixReleaseVersion</key>\n\t<string>" + opts.version +
              "</string>\n</dict>\n</plist>\n",
          0644));
  TRY(Put(app / "Contents/MacOS/Quarrix",
          opts.appProgram.empty() ? Script("console", opts.version) : opts.appProgram, 0755));
  TRY(Put(app / "Contents/Resources/page.html", "<p>" + opts.version + "</p>\n", 0644));
  if (opts.sealApp) {
    TRY(platform::codeseal::Seal(app.string(), platform::codeseal::TestSigningKeys()));
  }
  if (opts.withCLI) {
    TRY(Put(root / "quarrix", opts.cliProgram.empty() ? Script("cli", opts.version) : opts.cliProgram,
            0755));
    if (opts.sealCLI) {
      TRY(platform::codeseal::Seal((root / "quarrix").string(),
                                   platform::codeseal::TestSigningKeys()));
    }
  }

  Kit kit;
  std::vector<fs::path> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) entries.push_back(e.path());
  // Directory iteration has no fixed order. Sorting makes the archive repeatable and puts each
  // folder ahead of its contents.
  std::sort(entries.begin(), entries.end());
  for (const fs::path& p : entries) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return base::Error("update feed stand-in: lstat");
    const std::string name = fs::relative(p, root).string();
    if (S_ISDIR(st.st_mode)) {
      kit.members.push_back(KitDir(name + "/"));
    } else {
      kit.members.push_back(KitFile(name, Slurp(p), st.st_mode & 07777));
    }
  }
  for (const KitMember& m : kit.members) {
    if (m.name == "Sorvenet.app/Contents/MacOS/Quarrix") kit.appSHA256 = SHA256Hex(m.data);
    if (m.name == "quarrix") kit.cliSHA256 = SHA256Hex(m.data);
  }
  // Added after the hashes are taken, so an extra member named like a product leaves appSHA256 and
  // cliSHA256 alone.
  kit.members.insert(kit.members.end(), opts.extra.begin(), opts.extra.end());
  Rezip(kit);
  return kit;
}

// Refreshes the three values that describe the archive. The program hashes stay as they were, so a
// test that alters a program member must update them itself if they are to match.
void Rezip(Kit& kit) {
  kit.zip = Zip(kit.members);
  kit.sha256 = SHA256Hex(kit.zip);
  kit.size = static_cast<int64_t>(kit.zip.size());
}

FeedAnnouncement Announce(const Kit& kit, std::string version, uint64_t sequence,
                          std::string kit_url) {
  FeedAnnouncement a;
  // Built first, because the next line moves version away.
  a.notesURL = "https://update.sorvenet.app/notes/" + version;
  a.version = std::move(version);
  a.sequence = sequence;
  a.kitURL = std::move(kit_url);
  a.kitSHA256 = kit.sha256;
  a.kitSize = kit.size;
  a.appSHA256 = kit.appSHA256;
  a.cliSHA256 = kit.cliSHA256;
  return a;
}

}  // namespace quarrix::testing
