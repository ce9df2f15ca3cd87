// Export, inspection, restore and activation of controller backups.
#include "internal/desktop/backup/backup.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/scope.h"
#include "internal/base/time.h"
#include "internal/desktop/backup/internal.h"
#include "internal/desktop/onboarding/credential.h"
#include "internal/desktop/private_file.h"
#include "internal/keystore/store.h"
#include "internal/node/node.h"
#include "internal/node/store.h"
#include "internal/state/state.h"

namespace quarrix::desktop {

// Gathers the stored state, the identity secret and, for each connection, the bytes of its token
// and CA files, so that nothing in the result depends on a path of this machine. It fails as a
// whole if any piece can't be read.
base::Result<controllerBackup> Backup::makeControllerBackup() {
  const DesktopConfig cfg = core.GetConfig();
  const KeyStoreOpener& open = core.keyStoreOpener();
  node::Local local = TRY(node::Load(cfg.StatePath, TRY(open(cfg.KeyStore, cfg.KeyDir))));
  base::SecretBytes secret = TRY(local.Keys->Get(local.Data.SecretRef));

  // Fields are copied one by one into a fresh config: the state path, key store and key folder
  // stay at their defaults, because unpackControllerBackup sets them for the new folder.
  DesktopConfig portable;
  portable.TransportMode = cfg.TransportMode;
  portable.SessionIdleMinutes = cfg.SessionIdleMinutes;
  portable.ConnectionIdleMinutes = cfg.ConnectionIdleMinutes;
  portable.NativeSSHAliases = cfg.NativeSSHAliases;
  portable.Language = cfg.Language;
  portable.SelectedInstance = cfg.SelectedInstance;
  portable.Connections = cfg.Connections;
  portable.DeviceLabels = cfg.DeviceLabels;
  portable.Capabilities = cfg.Capabilities;
  // The older single-relay form: every paired agent behind the one relay.
  if (portable.Connections.empty() && !cfg.RelayURL.empty()) {
    // This loop runs only when no connection is listed. Each agent gets its own record with the
    // shared relay settings, so the loop below can treat both forms alike; peers with another role
    // are skipped.
    for (const auto& [key, pairing] : local.Data.Pairings) {
      if (pairing.Peer.Role != "agent") continue;
      DeviceConnection c;
      c.Subject = pairing.Peer.SubjectID;
      c.Instance = pairing.Peer.DeviceInstanceID;
      c.RelayURL = cfg.RelayURL;
      c.Route = cfg.Route;
      c.TokenFile = cfg.TokenFile;
      c.RelayCA = cfg.RelayCA;
      c.RelayServerName = cfg.RelayServerName;
      portable.Connections.push_back(std::move(c));
    }
  }

  controllerBackup backup;
  backup.Version = 1;
  backup.CreatedAt = base::FormatRFC3339Nano(core.now());
  backup.State = local.Data;
  backup.Secret.assign(secret.begin(), secret.end());
  std::set<std::string> seen;
  for (DeviceConnection& c : portable.Connections) {
    // The instance keys the token and CA maps and becomes part of a file name on restore, so it
    // must be well formed. With a duplicate, the second token would overwrite the first.
    if (!validDesktopID(c.Instance) || !seen.insert(c.Instance).second) {
      return base::Error("invalid or duplicate backup device");
    }
    // One unreadable token stops the export. Without it the backup could not be restored, since
    // unpacking refuses a device that has no token.
    auto token = node::ReadSecretFile(c.TokenFile);
    if (!token) {
      return base::Errorf("device %s admission credential unavailable; backup not created",
                          c.Instance);
    }
    // The bytes go into the backup and the path is cleared; restore rejects a record that still
    // carries a path. A device without a CA gets no entry in CAs.
    backup.Tokens[c.Instance].assign(token->begin(), token->end());
    c.TokenFile.clear();
    if (!c.RelayCA.empty()) {
      backup.CAs[c.Instance] = TRY(readBoundedBackupCA(c.RelayCA));
      c.RelayCA.clear();
    }
  }
  backup.Config = std::move(portable);
  return backup;
}

base::Result<ControllerBackupInfo> Backup::ExportControllerBackup(std::string path,
                                                                 std::string password) {
  // The backup wipes its secrets however this ends.
  controllerBackup backup = TRY(makeControllerBackup());
  base::Bytes sealed = TRY(sealControllerBackup(password, backup));
  TRY(writeNewHostedCredential(path, sealed));
  return controllerBackupSummary(backup);
}

base::Result<ControllerBackupInfo> Backup::InspectControllerBackup(std::string path,
                                                                  std::string password) {
  controllerBackup backup = TRY(readControllerBackup(path, password));
  return controllerBackupSummary(backup);
}

// Unpacks into a new folder and leaves the running controller's config alone; switching to the
// restored identity is the separate step ActivateRestoredController.
base::Result<ControllerBackupInfo> Backup::RestoreControllerBackup(std::string path,
                                                                  std::string password,
                                                                  std::string dir) {
  controllerBackup backup = TRY(readControllerBackup(path, password));
  return unpackControllerBackup(backup, dir);
}

base::Result<ControllerBackupInfo> Backup::unpackControllerBackup(const controllerBackup& backup,
                                                                  const std::string& dir) {
  // A relative path such as "recovery/a" fails on its first character, and so does any spelling
  // that CleanPath would rewrite.
  if (dir.empty() || dir[0] != '/' || base::CleanPath(dir) != dir) {
    return base::Error("choose a new absolute recovery directory");
  }
  struct stat parent {};
  // lstat does not follow a final symbolic link, so a parent that is itself a link is refused.
  if (::lstat(base::DirName(dir).c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode)) {
    return base::Error("invalid recovery parent");
  }
  // mkdir also fails on an existing empty folder. Success therefore proves that this call made the
  // folder, which the removal on failure below relies on.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return base::Error("恢复目录已存在或不可创建；原有文件未修改");
  }
  // The folder is ours from here: a failure takes it away whole.
  base::ScopeExit drop([&] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });

  DesktopConfig cfg = backup.Config;
  cfg.StatePath = dir + "/state.json";
  cfg.KeyDir = dir + "/keys";
  cfg.KeyStore = "file";
  const KeyStoreOpener& open = core.keyStoreOpener();
  {
    // The inner block closes this store before node::Load opens another one on the same folder, so
    // the check reads the secret through a fresh store.
    std::unique_ptr<keystore::Store> keys = TRY(open("file", cfg.KeyDir));
    TRY(keys->Put(backup.State.SecretRef, backup.Secret));
  }
  TRY(state::Store{cfg.StatePath}.Save(backup.State));
  // The state and the secret read back together before anything names them.
  node::Local loaded = TRY(node::Load(cfg.StatePath, TRY(open("file", cfg.KeyDir))));
  (void)loaded;

  std::set<std::string> seen;
  for (DeviceConnection& c : cfg.Connections) {
    // The records come from the backup file, so the export's rules are checked again before an
    // instance is used in a path.
    if (!validDesktopID(c.Instance) || !seen.insert(c.Instance).second || !c.TokenFile.empty() ||
        !c.RelayCA.empty()) {
      return base::Error("invalid portable device record");
    }
    // A device missing from Tokens leaves this view empty, and its size of 0 fails the minimum of
    // 16 below.
    base::ByteView token;
    if (auto it = backup.Tokens.find(c.Instance); it != backup.Tokens.end()) token = it->second;
    const std::string_view text = base::AsString(token);
    // Sizes from 16 to 65536 bytes pass, both ends included. The explicit length 3 is needed
    // because the literal starts with a NUL; without it the set would be empty and match nothing.
    if (token.size() < 16 || token.size() > 65536 ||
        text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
      return base::Error("invalid restored admission credential");
    }
    const std::string token_file = dir + "/credentials/" + c.Instance + ".token";
    // The folder is flushed once, below, before config.json names the files.
    TRY(writeNewHostedCredential(token_file, token, /*sync_dir=*/false));
    c.TokenFile = token_file;
    auto ca = backup.CAs.find(c.Instance);
    // A missing or empty CA is no error: RelayCA stays empty for this device.
    if (ca == backup.CAs.end() || ca->second.empty()) continue;
    if (ca->second.size() > kBackupMaxCA) return base::Error("invalid restored CA");
    const std::string ca_file = dir + "/credentials/" + c.Instance + "-ca.pem";
    TRY(writeNewHostedCredential(ca_file, ca->second, /*sync_dir=*/false));
    c.RelayCA = ca_file;
  }
  if (!cfg.Connections.empty()) TRY(base::SyncDir(dir + "/credentials"));
  // Validation waits until the new paths are filled in. config.json is written last, so its
  // presence means that the key, state and credentials were written before it.
  TRY(validateDesktopConfig(cfg));
  const std::string config_path = dir + "/config.json";
  TRY(writeNewHostedCredential(config_path, base::AsBytes(encodeConfig(cfg))));
  // From here the folder stays.
  drop.Release();

  ControllerBackupInfo info = controllerBackupSummary(backup);
  info.ConfigPath = config_path;
  return info;
}

// Takes over a restored identity, only on a controller that has no state file and no connections.
// The order matters: load the restored state, copy the secret to the platform store, save the
// config, and delete the plain key last.
base::Status Backup::ActivateRestoredController(std::string config_path) {
  const DesktopConfig current = core.GetConfig();
  struct stat looked {};
  // Only ENOENT counts as no identity. Any other lstat error, such as a denied permission, also
  // refuses, since it doesn't prove the file is absent.
  if (::lstat(current.StatePath.c_str(), &looked) == 0 || errno != ENOENT) {
    return base::Error("当前控制端已有身份；请在全新控制端接管，不能覆盖已有身份");
  }
  if (!current.Connections.empty()) {
    return base::Error("当前控制端已有连接，不能切换恢复身份");
  }
  base::Bytes text = TRY(readPrivateInvitationFile(config_path, kMaxConfigBytes));
  DesktopConfig restored;
  if (!base::FromJSON(base::AsString(text), restored)) {
    return base::Error("invalid restored config");
  }
  const KeyStoreOpener& open = core.keyStoreOpener();
  node::Local local = TRY(node::Load(restored.StatePath, TRY(open(restored.KeyStore, restored.KeyDir))));
  // Only a file store needs its key moved; with another store the config is saved as it stands.
  if (restored.KeyStore != "file") return core.SaveConfig(std::move(restored));

  const std::string& ref = local.Data.SecretRef;
  base::SecretBytes secret = TRY(local.Keys->Get(ref));
  std::unique_ptr<keystore::Store> platform = TRY(open("platform", ""));
  // Records whether this call stored the secret, so that a failed save deletes only an entry made
  // here and not one found in place.
  bool added = false;
  // An absent entry is added, an equal one is reused, and a different one or any other read error
  // stops the activation before the config changes.
  auto held = platform->Get(ref);
  if (!held) {
    if (!base::Is(held.error(), keystore::ErrSecretNotFound)) return held.error();
    TRY(platform->Put(ref, secret));
    added = true;
  } else if (!(*held == secret.View())) {
    return base::Error("existing Keychain identity differs; refusing replacement");
  }
  restored.KeyStore = "platform";
  // Copied first because restored is moved into SaveConfig, while the messages below still need
  // the folder.
  const std::string key_dir = restored.KeyDir;
  if (base::Status saved = core.SaveConfig(std::move(restored)); !saved) {
    if (added) (void)platform->Delete(ref);
    return saved;
  }
  // The identity now lives in the platform store: its plain copy in the
  // recovery folder goes, once the platform store is seen to hold it.
  auto kept = platform->Get(ref);
  // The new config is already saved here, so the error says the controller is active. The file
  // copy stays, as it may be the only readable one.
  if (!kept || !(*kept == secret.View())) {
    return base::Errorf(
        "restored controller is active, but its identity could not be read back from the "
        "Keychain; the private key in %s was kept",
        key_dir);
  }
  if (base::Status removed = local.Keys->Delete(ref); !removed) {
    return base::Errorf(
        "restored controller is active, but removing its private key from %s failed: %w", key_dir,
        removed.error());
  }
  return base::Ok();
}

}  // namespace quarrix::desktop
