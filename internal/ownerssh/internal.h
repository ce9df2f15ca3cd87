// Steps shared by the package's files and tests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/adminconfig/adminconfig.h"
#include "internal/base/conn.h"
#include "internal/base/io.h"
#include "internal/ownerssh/exec.h"
#include "internal/ownerssh/ownerssh.h"
#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/state/types.h"

namespace quarrix::ownerssh {

inline constexpr size_t kMaxUserConfig = 1 << 20;
inline constexpr std::string_view kOwnerSSHTarget = "127.0.0.1:22";

// Exactly 32 lowercase hex digits: a device instance, a control socket.
bool LowerHex32(std::string_view s);

// What the binding hashes; the members' names are the JSON keys.
struct BindingRecord {
  adminconfig::ClientConfig Core;  // session idle minutes zeroed
  adminconfig::DeviceConnection Device;
  identity::Bundle Local;
  state::PairingRecord Pairing;

  static constexpr auto Fields() {
    using base::J;
    using R = BindingRecord;
    return base::FieldList(J("Core", &R::Core), J("Device", &R::Device), J("Local", &R::Local),
                           J("Pairing", &R::Pairing));
  }
};
// The record's compact JSON and its SHA-256 in lowercase hex.
std::string BindingJSON(const BindingRecord& r);
std::string BindingDigest(const BindingRecord& r);
// Binding with the clock given.
base::Result<std::string> BindingAt(std::string_view config_path, std::string_view instance,
                                    base::WallTime now);

// SSH configuration quoting; refuses CR, LF and NUL.
base::Result<std::string> ConfigQuote(std::string_view s);
// An Include path: OpenSSH expands it as a glob, so its pattern characters
// are escaped before the usual quoting.
base::Result<std::string> IncludeQuote(std::string_view path);

// The user's configuration with include (a whole line, line feed
// included) first and every other copy of it removed.
std::string WithIncludeFirst(std::string_view old_text, std::string_view include);

// Creates dir (0700) when missing; refuses anything but a real directory
// without group or other bits.
base::Status PrivateDir(const std::string& dir);
// A missing file reads as empty; refuses links, non-regular files,
// group- or other-writable files and files over kMaxUserConfig.
base::Result<std::string> ReadPrivate(const std::string& path);
// Replaces path atomically with a 0600 file, once path passes ReadPrivate.
base::Status WritePrivate(const std::string& path, std::string_view data);

// One argument quoted for the Windows command-line parser.
std::string WindowsArg(std::string_view value);
// UTF-16LE of text (invalid UTF-8 as U+FFFD) in padded standard base64.
std::string EncodePowerShell(std::string_view text);
// The ssh arguments of one owner command.
std::vector<std::string> ExecSSHArgs(std::string_view host_alias, std::string_view user,
                                     uint16_t port, std::string_view remote);

// The last 4,096 bytes of a child's error output; writes always succeed.
class ForwardErrors final : public base::Writer {
 public:
  base::Result<size_t> Write(base::ByteView buf) override;
  // The tail trimmed of surrounding white space.
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::string tail_;
};
inline constexpr size_t kForwardErrorTail = 4096;

// A forward's listen and target addresses checked; the first failure.
base::Status forwardAddresses(std::string_view listen, std::string_view target);

// How often a running owner forward calls its guard.
inline constexpr auto kGuardEvery = std::chrono::seconds(1);

// The SSH master's arguments for one local forward.
std::vector<std::string> ForwardSSHArgs(std::string_view control, std::string_view host_alias,
                                        uint16_t port, std::string_view listen_spec,
                                        std::string_view user);
// An SSH master forward; the listen address and target are checked.
base::Result<std::unique_ptr<admincore::ManagedTunnel>> StartForward(
    const base::Context& ctx, const admincore::Client& client, std::string_view listen,
    std::string_view target, base::Duration duration, const ForwardOptions& opts,
    base::Duration check_limit);

// How StartTunnel makes the tunnel: "agent", "owner-ssh" or
// "owner-native" (with the pairing's owner account); or why it cannot.
struct ForwardRoute {
  std::string Mode;
  std::string OwnerAccount;
};
base::Result<ForwardRoute> forwardRoute(const admincore::Client& client, std::string_view listen,
                                        std::string_view target, const ForwardOptions& opts);

// The device-side program of a native forward: the reachability probe of
// target, or the relay of one connection.
std::vector<std::string> nativeForwardCommand(std::string_view account, std::string_view target,
                                              bool probe);
// Relays one accepted connection until it ends.
using NativeHandler = std::function<base::Status(const base::Context&, base::Conn&)>;
// Listens on listen and runs handler for each connection, at most 16 at a
// time, until ctx ends, duration passes or guard fails.
base::Result<std::unique_ptr<admincore::ManagedTunnel>> serveNativeForward(
    const base::Context& ctx, std::string_view listen, std::string_view target,
    base::Duration duration, const std::function<base::Status()>& guard, NativeHandler handler);
// A native owner forward: the target probed from the device, then served.
base::Result<std::unique_ptr<admincore::ManagedTunnel>> startNativeForward(
    const base::Context& ctx, const admincore::Client& client, std::string_view listen,
    std::string_view target, base::Duration duration, const ForwardOptions& opts,
    std::string_view account);

// The ssh run that ends one master, bounded by ctx.
void StopMasterAt(const base::Context& ctx, const std::string& socket);
// StopManagedMasters for a given home.
void StopManagedMastersIn(const base::Context& ctx, const std::string& home);

}  // namespace quarrix::ownerssh
