// The approval of a hosted invitation: the four pairing messages through
// the service's mailbox, the device's relay connection, the activation and
// the wait for a verified answer over the relay.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/desktop/hosted/hosted.h"
#include "internal/desktop/onboarding/hosted.h"
#include "internal/desktop/private_file.h"
#include "internal/node/store.h"
#include "internal/opsaccount/account.h"
#include "internal/opsaccount/opsaccount.h"

namespace quarrix::desktop {

namespace {

// Mailbox files are small; the exported bundle and the pairing messages
// are read no further than this.
constexpr size_t kMessageLimit = 1 << 20;
constexpr char kActivate[] = "{\"activate\":true}";

base::Result<base::Bytes> readMessage(const std::string& path) {
  return base::ReadFileLimited(
      path, {.limit = kMessageLimit, .allow_symlink = false, .require_private = false});
}

bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// One mailbox file of an installation, through the account's one request
// function.
struct mailbox {
  const base::Context& ctx;
  const opsaccount::HTTPOptions& http;
  std::string_view endpoint;
  std::string_view token;
  const std::string& id;
  const std::string& folder;
  base::Duration poll;

  // GET repeats while the device has not put the file yet (404); a PUT
  // answer of 404 is waited out the same way.
  base::Result<std::string> exchange(const std::string& name,
                                     std::optional<std::string_view> body) const {
    const std::string path = "/api/v1/installations/" + id + "/" + name;
    for (;;) {
      base::Result<std::string> answer = opsaccount::accountRequestMax(
          ctx, http, endpoint, token, body ? "PUT" : "GET", path, body, opsaccount::kAnswerLimit);
      if (answer) return answer;
      const auto refusal = base::As<opsaccount::AccountHTTPError>(answer.error());
      if (!refusal || refusal->Status != 404) return answer.error();
      if (ctx.WaitFor(poll)) return *ctx.Err();
    }
  }

  // The device's file of that name, kept in the invitation folder.
  base::Status fetch(const std::string& name) const {
    const std::string answer = TRY(exchange(name, std::nullopt));
    return node::WritePublicFile(base::JoinPath(folder, name), base::AsBytes(answer));
  }

  // The console's file of that name, as kept in the invitation folder.
  base::Status put(const std::string& name) const {
    const base::Bytes data = TRY(readMessage(base::JoinPath(folder, name)));
    TRY(exchange(name, base::AsString(data)));
    return base::Ok();
  }
};

}  // namespace

base::Status Hosted::approveHostedInstallationBound(const std::string& id,
                                                    const std::string& fingerprint) {
  const std::string root = base::JoinPath(base::DirName(core.ConfigPath()), "invitations");
  const std::string folder = base::JoinPath(root, id);
  const base::Bytes raw =
      TRY(readPrivateInvitationFile(hostedInvitationPath(root, id), kHostedCheckpointLimit));
  hostedInstallation hosted;
  if (!base::FromJSON(base::AsString(raw), hosted)) return base::Error("invalid hosted invitation");

  const OpsAccount::Signed signedIn = TRY(account.signedAccount());
  if (signedIn.settings.Endpoint != hosted.Endpoint || signedIn.settings.UserID != hosted.UserID) {
    return base::Error("请登录创建本次安装的账户，不能改用其他用户继续");
  }
  const InstallationInvitation inv = TRY(onboarding.GetInstallationInvitation(id));
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(core.now().time_since_epoch()).count();
  if (now >= inv.ExpiresAt) return base::Error("installation invitation expired");

  const std::shared_ptr<const admincore::Client> console = core.currentClient();
  const std::string controller = base::JoinPath(folder, "controller.cbor");
  TRY(console->ExportIdentity(controller));
  base::Result<base::Bytes> exported = readMessage(controller);
  if (!exported || opsaccount::TokenHash(base::AsString(*exported)) != hosted.AdminSHA256) {
    return base::Error("本机身份发生变化，拒绝继续原安装");
  }

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), options.approvalTimeout);
  const mailbox box{.ctx = ctx,
                    .http = account.accountHTTPClient(),
                    .endpoint = signedIn.settings.Endpoint,
                    .token = base::AsString(signedIn.token.View()),
                    .id = id,
                    .folder = folder,
                    .poll = options.approvalPoll};
  auto at = [&](const char* name) { return base::JoinPath(folder, name); };

  TRY(box.fetch("agent-bundle.cbor"));
  base::Result<base::Bytes> bundle = readMessage(at("agent-bundle.cbor"));
  if (!bundle || opsaccount::TokenHash(base::AsString(*bundle)) != fingerprint) {
    return base::Error("设备指纹与安装终端不一致，拒绝配对");
  }
  if (!present(at("request.cbor"))) {
    TRY(console->PairingRequest(at("agent-bundle.cbor"), at("request.cbor")));
  }
  TRY(box.put("request.cbor"));
  TRY(box.fetch("response.cbor"));
  if (!present(at("confirmation.cbor"))) {
    TRY(console->PairingConfirm(at("request.cbor"), at("response.cbor"), at("confirmation.cbor")));
  }
  TRY(box.put("confirmation.cbor"));
  TRY(box.fetch("receipt.cbor"));
  // Completing a pairing completed before (an approval run again) gives back
  // the stored completion.
  const admincore::DeviceView device = TRY(console->PairingComplete(
      at("request.cbor"), at("response.cbor"), at("confirmation.cbor"), at("receipt.cbor")));

  bool owner = false;
  if (base::Result<std::vector<admincore::DeviceView>> rows = console->Devices()) {
    for (const admincore::DeviceView& row : *rows) {
      owner = owner || (row.Instance == device.Instance && !row.OwnerAccount.empty());
    }
  }
  TRY(core.updateConfig([&](DesktopConfig& next) -> base::Status {
    bool held = false;
    for (const DeviceConnection& c : next.Connections) {
      if (c.Instance != device.Instance) continue;
      if (c.Route != hosted.Route) return base::Error("设备已有其他连接，不能覆盖现有通道");
      held = true;
    }
    if (!held) {
      DeviceConnection conn;
      conn.TransportMode = "relay-only";
      conn.Subject = device.Subject;
      conn.Instance = device.Instance;
      conn.RelayURL = inv.RelayURL;
      conn.Route = hosted.Route;
      conn.TokenFile = hosted.TokenFile;
      conn.OwnerEnabled = owner;
      next.Connections.push_back(std::move(conn));
      // A console's first device becomes its selected one: a list without
      // a selection is never written.
      if (next.SelectedInstance.empty()) next.SelectedInstance = device.Instance;
    }
    return base::Ok();
  }));

  TRY(box.exchange("activate.json", kActivate));
  const std::shared_ptr<const admincore::Client> client =
      TRY(core.clientForDevice(device.Instance));
  admincore::Verification last;
  for (int attempt = 0; attempt < 3; attempt++) {
    last = client->Diagnose(ctx);
    if (last.Online && last.Verified) {
      std::lock_guard lock(core.mu);
      core.verification[device.Instance] = last;
      return base::Ok();
    }
    if (ctx.WaitFor(options.approvalPoll)) return *ctx.Err();
  }
  return base::Errorf(
      "配对已完成，但设备尚未通过在线核验；请检查安装终端后继续，勿重新生成身份。instance=%s; %s",
      device.Instance, last.Error);
}

}  // namespace quarrix::desktop
