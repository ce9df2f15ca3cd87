// Steps shared by the package's files and tests.
#pragma once

#include <string_view>
#include <utility>

#include "internal/base/json.h"
#include "internal/desktop/app.h"
#include "internal/desktop/config.h"
#include "internal/desktop/patterns.h"

namespace quarrix::desktop {

// Reads config.json over defaults: a missing file answers ErrNotExist.
base::Result<DesktopConfig> readConfigFile(std::string_view path, DesktopConfig defaults);
// The file's text over defaults: decoded, normalized and validated.
base::Result<DesktopConfig> parseConfig(std::string_view text, DesktopConfig defaults);
// Notes which lists doc, the JSON the record was decoded from, gave as [].
void noteEmptyLists(DesktopConfig& cfg, const base::JsonValue& doc);
// The in-memory defaults: language "system" and the client's admin paths.
base::Result<DesktopConfig> defaultDesktopConfig();

// Native SSH access: the command-line program's path for a home, one POSIX
// shell word, and the copyable port-forward command with its checks.
std::string desktopCLIPathIn(std::string_view home);
std::string terminalQuote(std::string_view text);
base::Result<std::string> ownerSSHForwardSpec(std::string_view local, std::string_view remote);
base::Result<std::string> ownerSSHForwardCommand(std::string_view config_path,
                                                 std::string_view name, std::string_view local,
                                                 std::string_view remote);

// A device's owner mode and tunnel permission: its connection entry's flag
// when it carries one, else the capability default.
bool deviceOwnerMode(const DesktopConfig& cfg, std::string_view instance);
bool deviceTunnelPermission(const DesktopConfig& cfg, std::string_view instance);

// AI task scopes: the platform, mode and account that the listed devices
// give instance (scope already holds the defaults), and the binding digest.
base::Status aiScopeFromDevices(std::string_view instance,
                                const std::vector<admincore::DeviceView>& rows,
                                const DesktopConfig& cfg, AITaskScope& scope);
// v with members sorted by key at every level; of repeated keys the last
// stands.
base::JsonValue sortedMembers(base::JsonValue v);
// 64 lowercase hexadecimal digits of SHA-256 over text.
std::string hexSha256(std::string_view text);
std::string aiBindingDigest(std::string_view core, const AITaskScope& scope, bool tunnel);
// ctx with the scope's owner account when ctx carries a native owner scope
// of instance; otherwise ctx.
base::Context aiNativeContext(const base::Context& ctx, std::string_view instance);
// A conversation bound to a device accepts only calls that name it. The
// caller holds aiMu.
base::Status aiCallScope(const aiConversation& conversation, std::string_view call_id,
                         std::string_view name, std::string_view arguments);

// The assistant's reading of a failed tool: a snapshot that failed in a way
// the task can go on from, and the text that tells the owner.
bool aiRecoverableSnapshotFailure(const desktopai::ToolCall& call, const AIToolResult& result);
std::string aiToolFailureMessage(const desktopai::ToolCall& call, const AIToolResult& result);

// The key of a provider setting from the secret store that cfg names:
// none for local mode, none for a private provider without an entry.
base::Result<base::SecretBytes> aiProviderCredential(const AISettings& settings,
                                                     const DesktopConfig& cfg,
                                                     std::string_view entry,
                                                     const KeyStoreOpener& open);

// The device context of the system message: one object per device with
// its keys sorted; selected marks the device of that instance.
std::string aiDeviceContext(const std::vector<admincore::DeviceView>& devices,
                            std::string_view selected);

// The context sent to the model: long snapshot outputs cut, and whole
// earlier turns dropped while the context is too long; the last user turn
// always stays.
struct aiModelContext {
  std::vector<desktopai::Message> messages;
  int64_t bytes = 0;
  int64_t omitted = 0;
};
aiModelContext aiModelMessages(std::vector<desktopai::Message> transcript);

// Tool proposals: a call's arguments checked against its tool's rules, its
// risk and summary; no conversation involved.
base::Result<AIToolProposal> proposalFor(std::string_view call_id, std::string_view name,
                                         std::string_view arguments);
base::Status validateAIToolProposal(std::string_view call_id, std::string_view name,
                                    std::string_view arguments);
std::string summarizeTool(std::string_view name, const base::JsonValue& args);

// AI file tools: the device-client halves of a read and a write, the
// preview diff, the path guard and the credential-like paths.
base::Result<std::string> aiReadAgentFile(const base::Context& ctx, const admincore::Client& c,
                                          std::string_view path,
                                          base::Duration timeout = std::chrono::seconds(45));
base::Result<std::string> aiWriteAgentFile(const base::Context& ctx, const admincore::Client& c,
                                           std::string_view path, std::string_view content,
                                           std::string_view expected_sha256,
                                           base::Duration timeout = std::chrono::seconds(60));
std::string textChange(std::string_view old_text, std::string_view new_text);
base::Status validateAIFilePath(std::string_view path);
bool aiSensitiveRead(std::string_view path);

// A local download destination, looked at without following links: a
// missing file goes ahead, a regular one only with overwrite.
base::Status checkLocalDestination(const std::string& dest, bool overwrite);

// Outside-AI requests: the path guard of the file operations, the sensitive
// reads that need the owner's approval, and the bounded read of a
// transfer's local copy (never through a link).
base::Status validateExternalAIRequest(const aiauth::Request& request);
bool externalAINeedsApproval(const aiauth::Request& request);
base::Result<base::Bytes> readBoundedExternalFile(std::string_view path, int64_t limit);

// A folder of the user's temporary directory that only this user can enter,
// named prefix + a random part, removed whole when it goes. Work files inside
// it have fixed names no other local user can take first.
class privateWorkFolder {
 public:
  static base::Result<privateWorkFolder> Make(std::string_view prefix);
  privateWorkFolder(privateWorkFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  privateWorkFolder& operator=(privateWorkFolder&&) = delete;
  ~privateWorkFolder();
  std::string File(std::string_view name) const;
  const std::string& Path() const { return path_; }

 private:
  explicit privateWorkFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

template <class T>
base::Result<T> App::withWorkspaceFile(
    std::string_view instance, const std::function<base::Result<T>(const admincore::Client&)>& op) {
  {
    std::lock_guard lock(mu);
    workspaceFileActive++;
  }
  struct Uncount {
    App& app;
    ~Uncount() {
      std::lock_guard lock(app.mu);
      app.workspaceFileActive--;
    }
  } uncount{*this};
  std::shared_ptr<const admincore::Client> c = TRY(workspaceClient(instance));
  std::shared_ptr<RankedMutex> device = workspaceFileLock(instance);
  std::lock_guard held(*device);
  return op(*c);
}

template <class T>
base::Result<T> App::withSelectedFile(
    const char* busy, const std::function<base::Result<T>(const admincore::Client&)>& op) {
  std::unique_lock transfer(transferMu, std::try_to_lock);
  if (!transfer.owns_lock()) return base::Error(busy);
  std::shared_ptr<const admincore::Client> c = currentClient();
  return op(*c);
}

}  // namespace quarrix::desktop
