/*
 * Checks an installation kit, a gzip tar held in memory, against an approved request and the
 * scripts built into this program, then turns it into one install command. VerifyAndCommand reads
 * the members into a map, compares the scripts, decodes invite.json and compares its fields, and
 * only then builds the command: an encoded PowerShell line for Windows, a quoted sh -c line
 * otherwise. packageHashFromKit takes a shorter path that reads the package digest alone and makes
 * none of those comparisons. No state is kept between calls.
 */
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/opsbootstrap/internal.h"
#include "internal/opsbootstrap/kit.h"
#include "internal/opsbootstrap/scripts.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::opsbootstrap {
namespace {

// Bounds the uncompressed tar stream, headers and padding included. Two members of the full 262144
// bytes already exceed it, because their headers need room too.
constexpr size_t kKitStreamLimit = 524288;
constexpr int64_t kMaxKitMember = 262144;
constexpr size_t kMaxKitMembers = 8;
constexpr size_t kMaxInviteRead = 16384;
constexpr int64_t kMinSequence = 68;
constexpr size_t kMaxWindowsCommand = 8191;

// The invitation record the service writes into the kit.
struct invite {
  std::string Schema;
  // This field and P2PSTUN are decoded only so that VerifyAndCommand can refuse a kit that fills
  // them in.
  std::string SSHPublicKey;
  std::vector<std::string> P2PSTUN;
  std::string ID;
  std::string Subject;
  std::string Platform;
  std::string Goarch;
  std::string URL;
  std::string RelayURL;
  std::string Route;
  std::string AdminSHA256;
  int64_t ExpiresAt = 0;
  std::string Token;
  std::string ReleaseKeySHA256;
  std::string PackageSHA256;
  int64_t Sequence = 0;
  static constexpr auto Fields() {
    using base::J;
    using R = invite;
    return base::FieldList(
        J("schema", &R::Schema), J("ssh_public_key", &R::SSHPublicKey),
        J("p2p_stun", &R::P2PSTUN), J("id", &R::ID), J("subject", &R::Subject),
        J("platform", &R::Platform), J("goarch", &R::Goarch), J("url", &R::URL),
        J("relay_url", &R::RelayURL), J("route", &R::Route), J("admin_sha256", &R::AdminSHA256),
        J("expires_at", &R::ExpiresAt), J("token", &R::Token),
        J("release_key_sha256", &R::ReleaseKeySHA256), J("package_sha256", &R::PackageSHA256),
        J("sequence", &R::Sequence));
  }
};

// The first JSON value of text, as the service's decoder would read it:
// whatever follows it is not looked at.
template <class T>
base::Status decodeFirst(std::string_view text, T& out) {
  base::jsondetail::Decoder d(text);
  base::JsonToken first = TRY(d.tok.Next());
  return base::jsondetail::Decode(d, first, out);
}

// The platform darwin is spelled macos here, giving quarrix.macos-invitation/v1; other names go in
// unchanged, as in quarrix.linux-invitation/v1.
std::string schemaFor(std::string_view platform) {
  const std::string word = platform == "darwin" ? "macos" : std::string(platform);
  return "quarrix." + word + "-invitation/v1";
}

bool validToken(std::string_view token) {
  if (token.size() < 32 || token.size() > 128) return false;
  // The explicit length 6 is needed: without it the literal would end at its zero byte, and
  // neither that byte nor the space would be refused.
  return token.find_first_of(std::string_view("'\"\r\n\0 ", 6)) == std::string_view::npos;
}

// Empty parts are kept, so linux-amd64 gives two parts, a--b gives three and an empty text gives
// one. The caller relies on this to refuse a platform without exactly one dash.
std::vector<std::string> splitDash(std::string_view s) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t dash = s.find('-', start);
    parts.emplace_back(s.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) return parts;
    start = dash + 1;
  }
}

// Doubles each single quote, which is how a PowerShell single-quoted string writes a literal one:
// a'b becomes a''b.
std::string doubleQuotes(std::string_view value) {
  std::string out;
  for (char c : value) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

}  // namespace

std::string Digest(base::ByteView data) {
  const auto d = tls::cryptoutil::Sha256(data);
  return base::HexEncode(base::ByteView(d.data(), d.size()));
}

// Each quote closes the string, adds a double-quoted ' and opens a new string. Empty text becomes
// '', which the shell still counts as one argument, so later arguments keep their positions.
std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string fillWindowsBootstrap(std::string_view script, std::string_view url,
                                 std::string_view token, std::string_view kitHash,
                                 std::string_view packageHash) {
  const std::array<std::pair<std::string_view, std::string>, 4> fills = {{
      {"__URL__", doubleQuotes(url)},
      {"__TOKEN__", doubleQuotes(token)},
      {"__KIT_HASH__", doubleQuotes(kitHash)},
      {"__PACKAGE_HASH__", doubleQuotes(packageHash)},
  }};
  std::string out;
  out.reserve(script.size() + 512);
  // The index moves past a whole placeholder or by one character. An underscore that starts no
  // placeholder is copied, so in ___URL__ the first one is kept and the match begins at the
  // second.
  for (size_t i = 0; i < script.size();) {
    bool filled = false;
    if (script[i] == '_') {
      for (const auto& [name, value] : fills) {
        if (script.substr(i, name.size()) == name) {
          out += value;
          i += name.size();
          filled = true;
          break;
        }
      }
    }
    if (!filled) out.push_back(script[i++]);
  }
  return out;
}

// Returns an empty string on failure. That is unambiguous, since even empty input compresses to a
// gzip stream with a header and trailer.
std::string gzipBest(std::string_view data) {
  z_stream z{};
  // 16 + window bits asks for a gzip wrapper; zlib's default header carries
  // a zero time stamp and no name.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    return {};
  // deflateBound covers a single deflate call with Z_FINISH, so no output loop is needed. It has
  // to follow deflateInit2, because the bound depends on the chosen settings and wrapper.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (r != Z_STREAM_END) return {};
  return out;
}

// The script is compressed, encoded in base64, wrapped in an expression that unpacks and runs it,
// widened to UTF-16 and encoded again. Each compressed byte therefore costs about 3.6 characters:
// 900 bytes become 1200, then 2400, then 3200, plus the fixed text.
base::Result<std::string> windowsInstallationCommand(std::string_view script) {
  const std::string gz = gzipBest(script);
  if (gz.empty()) return base::Error("gzip: compression failed");
  const std::string expression =
      "&([ScriptBlock]::Create([IO.StreamReader]::new([IO.Compression.GzipStream]::new([IO."
      "MemoryStream]::new([Convert]::FromBase64String('" +
      base::Base64Encode(base::AsBytes(gz)) +
      "')),[IO.Compression.CompressionMode]::Decompress)).ReadToEnd()))";
  // The expression is ASCII, so each character is itself and a zero byte.
  std::string utf16;
  utf16.reserve(expression.size() * 2);
  for (char c : expression) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  std::string command = "powershell.exe -NoProfile -ExecutionPolicy Bypass -EncodedCommand " +
                        base::Base64Encode(base::AsBytes(utf16));
  if (command.size() > kMaxWindowsCommand)
    return base::Error(
        "Windows installation command exceeds CMD's 8191-character limit; use a shorter account "
        "service URL");
  return command;
}

// The URL and relay URL reach the command only after matching the request. The token and package
// digest have no counterpart there, so they are checked for form alone.
base::Result<std::string> VerifyAndCommand(base::ByteView kit, const KitRequest& request) {
  if (kit.size() > kMaxKitBytes) return base::Error("installation kit exceeds limit");

  std::map<std::string, std::string, std::less<>> trusted;
  for (std::string_view name : kEmbeddedScriptNames) {
    auto text = EmbeddedScript(name);
    if (!text) return base::Error("invalid local installer pins");
    trusted.emplace(name, std::move(*text));
  }

  static constexpr std::array<std::string_view, 5> kKnown = {
      "invite.json", "linux.py", "macos.py", "prepare-linux.sh", "install-windows.ps1"};
  TarReader tar(kit, kKitStreamLimit);
  std::map<std::string, std::string, std::less<>> members;
  // One byte more than the largest allowed member, so data running past that size shows up in the
  // length comparison below.
  std::vector<uint8_t> buf(kMaxKitMember + 1);
  while (true) {
    auto next = TRY(tar.Next());
    if (!next) break;
    const TarMember& m = *next;
    // Duplicates are refused before insertion, because emplace would silently keep the first copy
    // and the count below would no longer match the archive.
    if (!m.regular || m.size < 0 || m.size > kMaxKitMember || members.size() >= kMaxKitMembers ||
        members.contains(m.name))
      return base::Error("unsafe installation kit");
    // Names must match exactly, so a member stored as ./linux.py is refused.
    if (std::find(kKnown.begin(), kKnown.end(), m.name) == kKnown.end())
      return base::Error("unexpected installation member");
    size_t got = 0;
    // One Read may return less than was asked for, so reading goes on until it reports 0 or the
    // buffer is full.
    while (got < buf.size()) {
      auto n = tar.Read(base::MutableByteView(buf.data() + got, buf.size() - got));
      if (!n) return base::Error("incomplete installation member");
      if (*n == 0) break;
      got += *n;
    }
    if (got != static_cast<size_t>(m.size)) return base::Error("incomplete installation member");
    members.emplace(m.name, std::string(reinterpret_cast<const char*>(buf.data()), got));
  }

  const bool windows = request.Platform == "windows-amd64";
  const std::vector<std::string_view> expected =
      windows ? std::vector<std::string_view>{"install-windows.ps1"}
              : std::vector<std::string_view>{"linux.py", "macos.py", "prepare-linux.sh"};
  // The extra one is invite.json: a Windows kit has two members, any other kit four.
  if (members.size() != expected.size() + 1) return base::Error("incomplete installation kit");
  for (std::string_view name : expected) {
    auto it = members.find(name);
    const std::string_view got = it == members.end() ? std::string_view() : it->second;
    // A missing script is compared as empty text. The lookup in trusted is not checked, so each
    // expected name must also be in kEmbeddedScriptNames.
    if (got != trusted.find(name)->second)
      return base::Error("installation script differs from the trusted controller release");
  }

  invite inv;
  {
    auto it = members.find("invite.json");
    TRY(decodeFirst(it == members.end() ? std::string_view() : it->second, inv));
  }
  // This only ties the schema to the invitation's own platform; the comparison with the requested
  // platform follows.
  if (inv.Schema != schemaFor(inv.Platform) || !inv.SSHPublicKey.empty() || !inv.P2PSTUN.empty())
    return base::Error("unexpected hosted installer capability or identity override");
  const auto parts = splitDash(request.Platform);
  // The size test comes first so that parts[1] is not read when the platform has no dash.
  if (parts.size() != 2 || inv.ID != request.ID || inv.Subject != request.Subject ||
      inv.Platform != parts[0] || inv.Goarch != parts[1] || inv.URL != request.URL ||
      inv.RelayURL != request.RelayURL || inv.Route != request.Route ||
      inv.AdminSHA256 != request.AdminSHA256 || inv.ExpiresAt != request.ExpiresAt)
    return base::Error("installation metadata differs from the approved local request");
  if (inv.ReleaseKeySHA256 != request.ReleaseRootSHA256)
    return base::Error("hosted installer attempted to replace the release trust root");
  if (!validToken(inv.Token)) return base::Error("invalid installation download credential");
  {
    // The decoded bytes serve only to prove that the text is hex for 32 bytes; the text itself
    // goes into the command.
    auto raw = base::HexDecode(inv.PackageSHA256);
    if (!raw || raw->size() != 32) return base::Error("invalid signed package digest");
  }
  if (inv.Sequence < kMinSequence)
    return base::Error("endpoint package predates the current security baseline");

  // Taken over the compressed bytes as received, so repacking the same members can change the
  // digest and with it the command.
  const std::string kitHash = Digest(kit);
  if (inv.Platform == "windows") {
    return windowsInstallationCommand(fillWindowsBootstrap(trusted.find("bootstrap-windows.ps1")->second,
                                                           inv.URL, inv.Token, kitHash,
                                                           inv.PackageSHA256));
  }
  const std::string& bootstrap =
      trusted.find(inv.Platform == "darwin" ? "bootstrap-macos.sh" : "bootstrap-linux.sh")->second;
  std::string relayHTTPS = inv.RelayURL;
  if (const size_t at = relayHTTPS.find("wss://"); at != std::string::npos)
    relayHTTPS.replace(at, 6, "https://");
  // With sh -c, the first word after the script becomes $0, here quarrix-install. The values below
  // then arrive as $1 to $5, so their order is part of the contract with the bootstrap script.
  std::string command = "sh -c " + shellQuote(bootstrap) + " quarrix-install";
  for (std::string_view word : {std::string_view(inv.URL), std::string_view(inv.Token),
                                std::string_view(kitHash), std::string_view(inv.PackageSHA256),
                                std::string_view(relayHTTPS)}) {
    command += ' ';
    command += shellQuote(word);
  }
  return command;
}

// Skips members until the first invite.json and reads nothing after it. A missing or null
// package_sha256 is a success with an empty string, so a caller must tell that apart from a
// digest.
base::Result<std::string> packageHashFromKit(base::ByteView kit) {
  TarReader tar(kit, kKitStreamLimit);
  while (true) {
    auto next = TRY(tar.Next());
    if (!next) return base::Error("installation kit holds no invite.json");
    if (next->name != "invite.json") continue;
    std::string text;
    std::vector<uint8_t> buf(kMaxInviteRead);
    // A longer invite.json is cut at this limit, and only the part read so far is parsed.
    while (text.size() < kMaxInviteRead) {
      const size_t room = kMaxInviteRead - text.size();
      const size_t n = TRY(tar.Read(base::MutableByteView(buf.data(), room)));
      if (n == 0) break;
      text.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    // Like decodeFirst, this parses only the first JSON value and ignores what follows it.
    auto value = [&]() -> base::Result<base::JsonValue> {
      base::JsonTokenizer tok(text);
      base::JsonToken first = TRY(tok.Next());
      return base::ParseJSONValue(tok, first);
    }();
    if (!value) return value.error();
    if (value->kind() != base::JsonValue::Kind::kObject)
      return base::Error("invite.json: not a JSON object");
    const base::JsonValue* hash = value->Find("package_sha256");
    if (hash == nullptr || hash->IsNull()) return std::string();
    if (hash->kind() != base::JsonValue::Kind::kString)
      return base::Error("invite.json: package_sha256 is not a string");
    return hash->Text();
  }
}

}  // namespace quarrix::opsbootstrap
