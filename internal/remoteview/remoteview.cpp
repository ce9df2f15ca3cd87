/*
 * Holds the platform-neutral steps for opening a remote desktop through a loopback tunnel. Target
 * and loopback are the gatekeepers: the other entry points call them first, so a wrong protocol or
 * address fails before a connection is made or arguments are built. Probe then speaks just enough
 * of the protocol to recognise the server, RDPFile writes the connection file, and
 * Client::Arguments turns a found client into a command line. The searches for a client take their
 * runner or look-up as a parameter, which lets tests script them.
 */
#include "internal/remoteview/remoteview.h"

#include <array>
#include <cstdlib>

#include "internal/base/conn.h"
#include "internal/base/files.h"
#include "internal/base/io.h"
#include "internal/base/ipaddr.h"
#include "internal/base/scope.h"
#include "internal/base/strings.h"
#include "internal/remoteview/internal.h"

namespace quarrix::remoteview {

namespace {

constexpr std::array<uint8_t, 19> kRDPRequest = {0x03, 0x00, 0x00, 0x13, 0x0E, 0xE0, 0x00,
                                                 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x08,
                                                 0x00, 0x03, 0x00, 0x00, 0x00};

base::Error mismatch() {
  return base::Error("desktop-invalid-client: protocol or connection file mismatch");
}

// An absolute path whose last element ends in ".rdp".
bool rdpFile(std::string_view path) {
  // The leading slash also means rfind below finds one. "/tmp.rdp/s" yields the name "s" and
  // fails, and "/tmp/s.rdp.txt" fails on ".txt". The comparison is case-sensitive.
  if (!path.starts_with("/")) return false;
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot) == ".rdp";
}

// The server speaks first, so this reads without sending. The banner has a fixed size: 8
// characters of "RFB 003.", 3 of minor version and a line feed make the 12 bytes read. A shorter
// answer fails in ReadFull.
base::Status probeVNC(base::Conn& c) {
  std::array<uint8_t, 12> banner{};
  TRY(base::ReadFull(c, banner));
  const std::string_view got(reinterpret_cast<const char*>(banner.data()), banner.size());
  for (std::string_view v : {"003", "007", "008", "889"}) {
    if (got == "RFB 003." + std::string(v) + "\n") return base::Ok();
  }
  return base::Error("not a supported RFB server banner");
}

base::Status probeRDP(base::Conn& c) {
  TRY(base::WriteAll(c, kRDPRequest));
  std::array<uint8_t, 4> header{};
  TRY(base::ReadFull(c, header));
  // Big-endian, and it counts the 4 header bytes too: 0x00 0x13 is 19, which leaves 15 to read.
  const size_t length = (size_t{header[2]} << 8) | header[3];
  // The lower bound keeps the indexes below in range: 19 - 4 gives a body of 15 bytes, and
  // body[14] is the highest one used. The upper bound limits what a server can make this allocate.
  if (header[0] != 3 || header[1] != 0 || length < 19 || length > 4096) {
    return base::Error("invalid RDP negotiation packet");
  }
  std::vector<uint8_t> body(length - 4);
  TRY(base::ReadFull(c, body));
  // Little-endian, unlike the length above.
  const uint32_t selected = uint32_t{body[11]} | (uint32_t{body[12]} << 8) |
                            (uint32_t{body[13]} << 16) | (uint32_t{body[14]} << 24);
  // body[0] counts the bytes after itself, so a 15-byte body must carry 14 there.
  if (body[1] != 0xD0 || size_t{body[0]} + 1 != body.size() || body[7] != 2 ||
      (body[9] | (body[10] << 8)) != 8 || (selected != 1 && selected != 2)) {
    return base::Error("RDP server did not negotiate TLS or CredSSP");
  }
  return base::Ok();
}

}  // namespace

base::Error ErrClientUnavailable() {
  return base::Error(
      "desktop-client-unavailable: install Windows App on Mac for RDP, Remmina on Linux, or "
      "TigerVNC on Windows for VNC");
}

// Names are matched in lower case only. Callers that have no port yet pass 1 to check the protocol
// alone.
base::Result<std::string> Target(std::string_view protocol, int64_t port) {
  if (protocol != "rdp" && protocol != "vnc") {
    return base::Error("desktop-invalid-protocol: choose RDP or VNC");
  }
  if (port < 1 || port > 65535) return base::Error("desktop-invalid-port: expected 1–65535");
  return "127.0.0.1:" + std::to_string(port);
}

base::Status loopback(std::string_view address) {
  auto a = base::ParseIPPort(address);
  if (!a || !a->ip.Is4() || a->ip.String() != "127.0.0.1" || a->port == 0) {
    return base::Error("desktop-invalid-listener: an active IPv4 loopback tunnel is required");
  }
  return base::Ok();
}

base::Status Probe(const base::Context& ctx, std::string_view protocol, std::string_view listen) {
  TRY(Target(protocol, 1));
  TRY(loopback(listen));
  // One deadline covers both the dial and the exchange, and it also ends early when the caller's
  // ctx does.
  auto [limited, cancel] = base::WithTimeout(ctx, kProbeLimit);
  base::ScopeExit end([stop = cancel] { stop(); });
  auto dialed = base::DialTCP(limited, listen);
  if (!dialed) return base::Errorf("desktop-service-unavailable: %w", dialed.error());
  std::unique_ptr<base::Conn> conn = std::move(*dialed);
  // Declared after conn, so it runs before conn is destroyed.
  base::ScopeExit close([&conn] { base::IgnoreError(conn->Close()); });
  base::IgnoreError(conn->SetDeadline(limited.Deadline()));
  // The deadline bounds slow reads; this closes the connection when the context ends, so a
  // cancelled caller need not wait for it. The callback holds a raw pointer, hence the Stop before
  // conn goes out of scope. Close may run twice, and its result is ignored both times.
  auto closer = limited.AfterFunc([c = conn.get()] { base::IgnoreError(c->Close()); });
  base::Status st = protocol == "vnc" ? probeVNC(*conn) : probeRDP(*conn);
  closer.Stop();
  if (!st) return base::Errorf("desktop-service-unavailable: %w", st.error());
  return base::Ok();
}

base::Result<std::string> RDPFile(std::string_view listen) {
  TRY(loopback(listen));
  std::string out;
  for (std::string_view line :
       {std::string_view("full address:s:"), std::string_view("prompt for credentials:i:1"),
        std::string_view("authentication level:i:2"), std::string_view("enablecredsspsupport:i:1"),
        std::string_view("redirectclipboard:i:0"), std::string_view("redirectprinters:i:0"),
        std::string_view("redirectsmartcards:i:0"), std::string_view("drivestoredirect:s:"),
        std::string_view("gatewayusagemethod:i:0"),
        std::string_view("autoreconnection enabled:i:0")}) {
    out += line;
    // True for the first line alone, when out holds nothing else: 15 characters of "full
    // address:s:" on both sides. The address is thus appended there, and later lines go out
    // unchanged.
    if (out.size() == line.size()) out += listen;
    out += "\r\n";
  }
  return out;
}

// Each branch is one permitted pair of client and protocol; anything else falls through to
// mismatch. VNC clients get the address itself. RDP clients get just launch_file, yet listen is
// still checked.
base::Result<std::vector<std::string>> Client::Arguments(std::string_view protocol,
                                                         std::string_view listen,
                                                         std::string_view launch_file) const {
  TRY(Target(protocol, 1));
  TRY(loopback(listen));
  const std::string address(listen);
  if (ID == kScreenSharing && protocol == "vnc") {
    return std::vector<std::string>{"-b", std::string(kScreenSharing), "vnc://" + address};
  }
  if (ID == kWindowsApp && protocol == "rdp" && rdpFile(launch_file)) {
    return std::vector<std::string>{"-b", std::string(kWindowsApp), std::string(launch_file)};
  }
  if (ID == "remmina" && protocol == "vnc") {
    return std::vector<std::string>{"-c", "vnc://" + address};
  }
  if (ID == "remmina" && protocol == "rdp" && rdpFile(launch_file)) {
    return std::vector<std::string>{"-c", std::string(launch_file)};
  }
  if (ID == "xtigervncviewer" && protocol == "vnc") {
    // The viewer reads "host::port" as a port, "host:n" as a display.
    return std::vector<std::string>{"127.0.0.1::" + address.substr(address.rfind(':') + 1)};
  }
  if (ID == "xfreerdp" && protocol == "rdp" && rdpFile(launch_file)) {
    return std::vector<std::string>{std::string(launch_file)};
  }
  return mismatch();
}

base::Result<std::string> RunLimited(base::Command cmd, base::Duration limit) {
  base::BufferWriter out;
  cmd.Stdout = &out;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  base::ScopeExit end([stop = cancel] { stop(); });
  base::Process p = TRY(base::Process::Start(ctx, std::move(cmd)));
  // Must finish before out is read, since the process writes into it while running. A failed Wait
  // drops the output.
  TRY(p.Wait());
  return std::string(base::AsString(out.Data()));
}

// Everything but "vnc" maps to the RDP client, so the protocol has to be checked beforehand.
std::string_view macBundle(std::string_view protocol) {
  return protocol == "vnc" ? kScreenSharing : kWindowsApp;
}

std::vector<std::string> macCandidates(std::string_view bundle, std::string_view home) {
  std::vector<std::string> folders, names;
  if (bundle == kScreenSharing) {
    folders = {"/System/Applications/Utilities", "/System/Library/CoreServices/Applications"};
    names = {"Screen Sharing.app"};
  } else {
    folders = {"/Applications"};
    if (!home.empty()) folders.push_back(base::JoinPath(home, "Applications"));
    names = {"Windows App.app", "Microsoft Remote Desktop.app"};
  }
  std::vector<std::string> out;
  // Folder by folder, so both names in /Applications come before those in the home folder.
  for (const auto& f : folders) {
    for (const auto& n : names) out.push_back(base::JoinPath(f, n));
  }
  return out;
}

base::Command plistBuddyCommand(std::string_view app) {
  return base::Command{
      .Path = "/usr/libexec/PlistBuddy",
      .Args = {"-c", "Print :CFBundleIdentifier",
               base::JoinPath(base::JoinPath(app, "Contents"), "Info.plist")}};
}

base::Command mdfindCommand(std::string_view bundle) {
  return base::Command{.Path = "/usr/bin/mdfind",
                       .Args = {"kMDItemCFBundleIdentifier == '" + std::string(bundle) + "'"}};
}

// Tries the known folders first and falls back to a Spotlight search. A hit counts only if its
// Info.plist names the bundle, so another application under the same file name is not taken. With
// a home folder, RDP can cost 4 × 2 s, 3 s and 20 × 2 s, 51 s of limits in all.
bool macClientPresent(std::string_view bundle, std::string_view home, const Runner& run) {
  auto matches = [&](std::string_view app) {
    auto out = run(plistBuddyCommand(app), kPlistLimit);
    // A runner failure, such as a missing plist, is simply no match.
    return out && base::TrimSpace(*out) == bundle;
  };
  for (const std::string& app : macCandidates(bundle, home)) {
    if (matches(app)) return true;
  }
  auto found = run(mdfindCommand(bundle), kSearchLimit);
  if (!found) return false;
  std::string_view rest = base::TrimSpace(*found);
  int tested = 0;
  // Blank lines are skipped without counting towards the 20.
  while (!rest.empty() && tested < 20) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // A last line without a line feed gives npos, which empties rest and ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    tested++;
    if (matches(line)) return true;
  }
  return false;
}

base::Result<Client> findOnPath(
    std::string_view protocol,
    const std::function<base::Result<std::string>(std::string_view)>& look_path) {
  TRY(Target(protocol, 1));
  // Remmina handles both protocols and is preferred; the second name depends on the protocol. A
  // failed look-up moves on to the next name.
  for (std::string_view name :
       {std::string_view("remmina"), protocol == "vnc" ? std::string_view("xtigervncviewer")
                                                       : std::string_view("xfreerdp")}) {
    if (auto path = look_path(name)) return Client{std::string(name), std::move(*path)};
  }
  return ErrClientUnavailable();
}

}  // namespace quarrix::remoteview
