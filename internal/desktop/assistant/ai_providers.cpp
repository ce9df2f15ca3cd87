// Provider settings, named profiles and their keys: the page operations, the
// stored key envelope, and the bindings that tell other features that the
// provider behind their stored work has changed.
#include <algorithm>
#include <optional>

#include "internal/desktop/assistant/internal.h"
#include "internal/desktopai/config.h"
#include "internal/desktopai/redact.h"

namespace quarrix::desktop {
namespace {

// Keeps provider settings in the desktop config and API keys in the key store, and holds the two
// in step. A key is saved in an envelope naming the endpoint it was entered for, and
// decodeAIProviderCredential releases it only while the settings still give that endpoint. A save
// works under core.mu: key first, config file second, core.config last, with the key rolled back
// if the file cannot be written. AI requests are invalidated once the lock is free.
// aiProviderSnapshot goes the other way, from a device to its settings, key and binding.
constexpr std::string_view kCredentialHeader = "quarrix-ai-credential/v1\n";
constexpr size_t kMaxAPIKey = 16384;

bool singleLineAPIKey(std::string_view key) {
  // The search set is given its length, 3, because a plain literal would end at its own NUL and
  // that byte would not be searched for.
  return !key.empty() && key.size() <= kMaxAPIKey &&
         key.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The envelope's JSON; decoded by the tool-argument rules, so member names
// match ignoring case and nothing else may appear.
struct credentialEnvelope {
  static constexpr bool kJSONFoldCase = true;
  std::string Endpoint;
  std::string Key;
  static constexpr auto Fields() {
    using base::J;
    return base::FieldList(J("Endpoint", &credentialEnvelope::Endpoint),
                           J("Key", &credentialEnvelope::Key));
  }
};

// Built from the ID and not the name, so renaming a profile keeps its key.
std::string profileKeyEntry(std::string_view id) {
  return std::string(kAIProfileKeyPrefix) + std::string(id);
}

// The stored value of entry; none when there is no entry.
base::Result<std::optional<base::SecretBytes>> readKeyEntry(keystore::Store& store,
                                                         std::string_view entry) {
  // Tells an absent entry from a failing store: the first is an empty optional, the second an
  // error. The save methods need this to know whether there is an old value to restore.
  auto got = store.Get(entry);
  if (got) return std::optional<base::SecretBytes>(std::move(*got));
  if (base::Is(got.error(), keystore::ErrSecretNotFound)) {
    return std::optional<base::SecretBytes>();
  }
  return got.error();
}

// An entry that is already gone counts as deleted, so a delete can be repeated or used in a
// rollback without looking first.
base::Status deleteKeyEntry(keystore::Store& store, std::string_view entry) {
  auto s = store.Delete(entry);
  if (!s && !base::Is(s.error(), keystore::ErrSecretNotFound)) return s;
  return base::Ok();
}

// After a failed step: drops the new value (when one was written) and puts
// the old one back; every failure is joined to failed.
base::Error rollbackKeyEntry(keystore::Store& store, std::string_view entry,
                          const std::optional<base::SecretBytes>& old, bool written,
                          base::Error failed) {
  // The new value must go before the old one is put back, since Put cannot replace an entry. A
  // failure here does not stop the second step.
  if (written) {
    if (auto s = deleteKeyEntry(store, entry); !s) failed = base::Join(failed, s.error());
  }
  if (old) {
    if (auto s = store.Put(entry, *old); !s) failed = base::Join(failed, s.error());
  }
  return failed;
}

// The store never overwrites: the old entry goes first, and comes back when
// the new value cannot be written.
base::Status replaceKeyEntry(keystore::Store& store, std::string_view entry,
                          const std::optional<base::SecretBytes>& old, std::string_view value) {
  // old must be what the store holds now: it decides whether there is an entry to delete, and it
  // is the only copy left to restore from once that is done.
  if (old) TRY(deleteKeyEntry(store, entry));
  if (auto s = store.Put(entry, base::AsBytes(value)); !s) {
    return rollbackKeyEntry(store, entry, old, false, s.error());
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> encodeAIProviderCredential(const AISettings& settings,
                                                     std::string_view api_key) {
  // The envelope keeps the endpoint as Validate() returns it, not as it was typed.
  // decodeAIProviderCredential compares with the same result, so both must go on using it.
  std::string endpoint = TRY(settings.ToConfig().Validate());
  return std::string(kCredentialHeader) +
         base::ToJSON(credentialEnvelope{std::move(endpoint), std::string(api_key)});
}

base::Result<base::SecretBytes> decodeAIProviderCredential(const AISettings& settings,
                                                           base::ByteView stored) {
  std::string_view text = base::AsString(stored);
  // A value without the header is a bare key and names no endpoint to compare.
  if (!text.starts_with(kCredentialHeader)) return base::SecretBytes(stored);
  // One message covers unusable settings, an unreadable envelope, a malformed key and another
  // endpoint, because the cure is the same: entering the key again.
  const base::Error invalid(
      "AI endpoint changed or saved credential is invalid: re-enter the API key");
  auto endpoint = settings.ToConfig().Validate();
  if (!endpoint) return invalid;
  credentialEnvelope envelope;
  if (!desktopai::strictToolArgs(text.substr(kCredentialHeader.size()), envelope)) return invalid;
  base::SecretBytes key(base::AsBytes(envelope.Key));
  // Blanks the string as soon as key has been made from it, ahead of both ways out below.
  std::fill(envelope.Key.begin(), envelope.Key.end(), '\0');
  if (!singleLineAPIKey(base::AsString(key)) || envelope.Endpoint != *endpoint) return invalid;
  return key;
}

// Hashes the settings and ref as one JSON document, so a change in either gives another binding.
// ref is written as a JSON string, which keeps its quotes and backslashes from running into the
// document around it.
std::string aiConfigProviderBinding(const AISettings& settings, std::string_view ref) {
  std::string doc = "{\"Settings\":" + base::ToJSON(settings) + ",\"Ref\":";
  base::AppendJSONString(doc, ref);
  doc += "}";
  return hexSha256(doc);
}

// The key enters as its hash, so a new key alone changes the binding without its text becoming
// part of the hashed document.
std::string aiCredentialProviderBinding(const AISettings& settings, std::string_view entry,
                                        base::ByteView api_key) {
  return aiConfigProviderBinding(
      settings, std::string(entry) + ":" + hexSha256(base::AsString(api_key)));
}

// Leaving local mode always counts as a change, even with the same endpoint text. Otherwise the
// validated endpoints are compared, or the typed ones when either does not validate. The save
// methods use the answer to keep an old key from following to a new destination.
bool aiCredentialDestinationChanged(const AISettings& old, const AISettings& next) {
  if (old.Mode == "local" && next.Mode != "local") return true;
  auto a = old.ToConfig().Validate();
  auto b = next.ToConfig().Validate();
  if (!a || !b) return old.Endpoint != next.Endpoint;
  return *a != *b;
}

// A device without a selection gets the default settings and key entry. A selection whose profile
// is missing is an error and not a fallback, so the device is never quietly moved to another
// provider.
base::Result<std::pair<AISettings, std::string>> aiSettingsForDevice(const DesktopConfig& cfg,
                                                                     std::string_view instance) {
  auto selected = cfg.AISelections.find(std::string(instance));
  if (selected == cfg.AISelections.end()) {
    return std::pair{cfg.AI, std::string(kAIDefaultKeyEntry)};
  }
  for (const AIProviderProfile& p : cfg.AIProviders) {
    if (p.ID == selected->second) return std::pair{p.Settings(), profileKeyEntry(p.ID)};
  }
  return base::Error("selected AI provider is unavailable; choose another provider");
}

base::Result<base::SecretBytes> aiProviderCredential(const AISettings& settings,
                                                     const DesktopConfig& cfg,
                                                     std::string_view entry,
                                                     const KeyStoreOpener& open) {
  // Local mode needs no key, so the store is not even opened.
  if (settings.Mode == "local") return base::SecretBytes();
  std::unique_ptr<keystore::Store> store = TRY(open(cfg.KeyStore, cfg.KeyDir));
  auto stored = store->Get(entry);
  if (!stored) {
    // Private mode may run without a key, so a missing entry gives an empty one. Any other
    // failure, and a missing key in the remaining modes, is reported.
    if (settings.Mode == "private" && base::Is(stored.error(), keystore::ErrSecretNotFound)) {
      return base::SecretBytes();
    }
    return base::Error("AI provider API key is not configured in the local Key Store");
  }
  return decodeAIProviderCredential(settings, *stored);
}

base::Result<quarrix::desktop::aiProvider> Assistant::aiProviderSnapshot(std::string_view instance) {
  std::pair<AISettings, std::string> chosen;
  DesktopConfig stores;
  {
    std::lock_guard lock(core.mu);
    chosen = TRY(aiSettingsForDevice(core.config, instance));
    // The two store fields are all that aiProviderCredential reads from a config, so the rest is
    // not copied.
    stores.KeyStore = core.config.KeyStore;
    stores.KeyDir = core.config.KeyDir;
  }
  // A keyring may wait for the owner; the main lock is not held meanwhile.
  // A key changed in between is refused by its envelope, and the change
  // invalidates AI work once committed.
  TRY(chosen.first.ToConfig().Validate());
  base::SecretBytes key = TRY(aiProviderCredential(chosen.first, stores, chosen.second, core.keyStoreOpener()));
  quarrix::desktop::aiProvider out;
  // Computed before the moves below take the settings and the key out of their variables.
  out.binding = aiCredentialProviderBinding(chosen.first, chosen.second, key);
  out.settings = std::move(chosen.first);
  out.apiKey = std::move(key);
  return out;
}

// Reports only whether a key is stored, never the key. The entry is not decoded, so an envelope
// made for another endpoint still counts as present.
base::Result<AISettingsView> Assistant::GetAISettings() {
  AISettings settings;
  std::string mode, dir;
  {
    std::lock_guard lock(core.mu);
    settings = core.config.AI;
    mode = core.config.KeyStore;
    dir = core.config.KeyDir;
  }
  std::unique_ptr<keystore::Store> store = TRY(core.keyStoreOpener()(mode, dir));
  std::optional<base::SecretBytes> stored = TRY(readKeyEntry(*store, kAIDefaultKeyEntry));
  return AISettingsView{settings.Mode,
                        settings.Endpoint,
                        settings.Model,
                        settings.CloudDataConsent,
                        settings.PrivateHTTPConsent,
                        stored.has_value()};
}

// The empty key means that the stored one is to be kept.
base::Status Assistant::SaveAISettings(AISettings settings) {
  return SaveAISettingsWithKey(std::move(settings), std::string());
}

base::Status Assistant::SaveAISettingsWithKey(AISettings settings, std::string api_key) {
  TRY(settings.ToConfig().Validate());
  if (!api_key.empty() && !singleLineAPIKey(api_key)) return base::Error("invalid AI API key");
  {
    // Held from reading the old key to replacing core.config, so no other save can slip between
    // the key and the settings it belongs to.
    std::lock_guard lock(core.mu);
    DesktopConfig next = core.configToWriteLocked();
    std::unique_ptr<keystore::Store> store = TRY(core.keyStoreOpener()(next.KeyStore, next.KeyDir));
    std::optional<base::SecretBytes> old = TRY(readKeyEntry(*store, kAIDefaultKeyEntry));
    // Keeping the stored key is fine while the destination stays the same: a new model passes, a
    // new endpoint without a key is refused. A switch to local mode passes too, as no key is used
    // there.
    if (settings.Mode != "local" && old && api_key.empty() &&
        aiCredentialDestinationChanged(next.AI, settings)) {
      return base::Error(
          "AI endpoint changed: re-enter the API key or delete the saved key before saving");
    }
    if (!api_key.empty()) {
      std::string envelope = TRY(encodeAIProviderCredential(settings, api_key));
      TRY(replaceKeyEntry(*store, kAIDefaultKeyEntry, old, envelope));
    }
    next.AI = std::move(settings);
    // A newly written key must not outlive a failed config write: its envelope could name an
    // endpoint the config does not have, and decoding would then refuse it.
    if (auto s = writeConfig(core.ConfigPath(), next); !s) {
      return rollbackKeyEntry(*store, kAIDefaultKeyEntry, old, !api_key.empty(), s.error());
    }
    core.config = std::move(next);
  }
  invalidateAIRequests();
  return base::Ok();
}

base::Status Assistant::SetAIAPIKey(std::string api_key) {
  if (!singleLineAPIKey(api_key)) {
    return base::Error("AI API key must be a non-empty single-line secret up to 16 KiB");
  }
  {
    std::lock_guard lock(core.mu);
    // Built before the store is opened, so settings that do not validate fail while the old key is
    // still in place.
    std::string envelope = TRY(encodeAIProviderCredential(core.config.AI, api_key));
    std::unique_ptr<keystore::Store> store = TRY(core.keyStoreOpener()(core.config.KeyStore, core.config.KeyDir));
    std::optional<base::SecretBytes> old = TRY(readKeyEntry(*store, kAIDefaultKeyEntry));
    TRY(replaceKeyEntry(*store, kAIDefaultKeyEntry, old, envelope));
  }
  invalidateAIRequests();
  return base::Ok();
}

base::Status Assistant::DeleteAIAPIKey() {
  {
    std::lock_guard lock(core.mu);
    std::unique_ptr<keystore::Store> store = TRY(core.keyStoreOpener()(core.config.KeyStore, core.config.KeyDir));
    TRY(deleteKeyEntry(*store, kAIDefaultKeyEntry));
  }
  invalidateAIRequests();
  return base::Ok();
}

base::Result<AIProvidersView> Assistant::GetAIProviders() {
  AIProvidersView view;
  view.Default = TRY(GetAISettings());
  DesktopConfig copy;
  {
    std::lock_guard lock(core.mu);
    // A copy lets the key lookups below, one for each profile, run without the main lock.
    copy = core.config;
  }
  std::unique_ptr<keystore::Store> store = TRY(core.keyStoreOpener()(copy.KeyStore, copy.KeyDir));
  // Set even when there are no profiles, so the view holds an empty list instead of none.
  view.Providers.emplace();
  for (const AIProviderProfile& p : copy.AIProviders) {
    std::optional<base::SecretBytes> stored = TRY(readKeyEntry(*store, profileKeyEntry(p.ID)));
    view.Providers->push_back({p.ID, p.Name, p.Mode, p.Endpoint, p.Model, p.CloudDataConsent,
                              p.PrivateHTTPConsent, stored.has_value()});
  }
  view.Selections = copy.AISelections;
  return view;
}

// Adds or replaces by ID: an empty ID gets a new one, and an ID that matches no profile is
// appended. All edits go to next, so a refusal on the way leaves core.config as it was.
base::Status Assistant::SaveAIProvider(AIProviderProfile profile, std::string api_key) {
  if (profile.ID.empty()) profile.ID = TRY(secureDesktopID());
  {
    std::lock_guard lock(core.mu);
    DesktopConfig next = core.configToWriteLocked();
    std::optional<AISettings> before;
    auto it = std::find_if(next.AIProviders.begin(), next.AIProviders.end(),
                           [&](const AIProviderProfile& p) { return p.ID == profile.ID; });
    if (it != next.AIProviders.end()) {
      // Taken before the profile is overwritten, for the destination check further down. It stays
      // empty for a new profile, which therefore skips that check.
      before = it->Settings();
      *it = profile;
    } else {
      next.AIProviders.push_back(profile);
    }
    TRY(validateAIProfiles(next));
    if (!api_key.empty() && !singleLineAPIKey(api_key)) return base::Error("invalid AI API key");
    const std::string entry = profileKeyEntry(profile.ID);
    std::unique_ptr<keystore::Store> store = TRY(core.keyStoreOpener()(next.KeyStore, next.KeyDir));
    std::optional<base::SecretBytes> old = TRY(readKeyEntry(*store, entry));
    if (before && profile.Mode != "local" && old && api_key.empty() &&
        aiCredentialDestinationChanged(*before, profile.Settings())) {
      return base::Error("Endpoint changed: re-enter the API key for this provider");
    }
    if (!api_key.empty()) {
      std::string envelope = TRY(encodeAIProviderCredential(profile.Settings(), api_key));
      TRY(replaceKeyEntry(*store, entry, old, envelope));
    }
    if (auto s = writeConfig(core.ConfigPath(), next); !s) {
      return rollbackKeyEntry(*store, entry, old, !api_key.empty(), s.error());
    }
    core.config = std::move(next);
  }
  invalidateAIRequests();
  return base::Ok();
}

base::Status Assistant::DeleteAIProvider(std::string profile_id) {
  if (!validDesktopID(profile_id)) return base::Error("invalid AI provider ID");
  {
    std::lock_guard lock(core.mu);
    DesktopConfig next = core.configToWriteLocked();
    size_t before = next.AIProviders.size();
    std::erase_if(next.AIProviders,
                  [&](const AIProviderProfile& p) { return p.ID == profile_id; });
    if (next.AIProviders.size() == before) return base::Error("AI provider not found");
    // A selection left behind would make aiSettingsForDevice fail for its device; without it the
    // device returns to the default provider.
    std::erase_if(next.AISelections, [&](const auto& kv) { return kv.second == profile_id; });
    std::unique_ptr<keystore::Store> store = TRY(core.keyStoreOpener()(next.KeyStore, next.KeyDir));
    // Not restored when the write fails: a profile without its key only asks
    // for the key again.
    TRY(deleteKeyEntry(*store, profileKeyEntry(profile_id)));
    TRY(writeConfig(core.ConfigPath(), next));
    core.config = std::move(next);
  }
  invalidateAIRequests();
  return base::Ok();
}

base::Status Assistant::DeleteAIProviderKey(std::string profile_id) {
  if (!validDesktopID(profile_id)) return base::Error("invalid AI provider ID");
  {
    std::lock_guard lock(core.mu);
    // Deleting an absent entry succeeds, so without this search an unknown profile ID would be
    // reported as deleted.
    if (std::none_of(core.config.AIProviders.begin(), core.config.AIProviders.end(),
                     [&](const AIProviderProfile& p) { return p.ID == profile_id; })) {
      return base::Error("AI provider not found");
    }
    std::unique_ptr<keystore::Store> store = TRY(core.keyStoreOpener()(core.config.KeyStore, core.config.KeyDir));
    TRY(deleteKeyEntry(*store, profileKeyEntry(profile_id)));
  }
  invalidateAIRequests();
  return base::Ok();
}

base::Status Assistant::SelectAIProviderForDevice(std::string instance, std::string profile_id) {
  if (!validDesktopID(instance)) return base::Error("invalid device instance");
  std::vector<admincore::DeviceView> rows = TRY(core.devices());
  if (std::none_of(rows.begin(), rows.end(), [&](const admincore::DeviceView& d) {
        return d.Instance == instance && d.Status == "paired";
      })) {
    return base::Error("AI provider selection requires a paired device");
  }
  {
    std::lock_guard lock(core.mu);
    if (!profile_id.empty() &&
        std::none_of(core.config.AIProviders.begin(), core.config.AIProviders.end(),
                     [&](const AIProviderProfile& p) { return p.ID == profile_id; })) {
      return base::Error("AI provider not found");
    }
    DesktopConfig next = core.configToWriteLocked();
    // An empty profile ID is the way back to the default provider, so it skips the lookup above
    // and removes the device's entry.
    if (profile_id.empty()) {
      next.AISelections.erase(instance);
    } else {
      next.AISelections[instance] = profile_id;
    }
    TRY(writeConfig(core.ConfigPath(), next));
    core.config = std::move(next);
  }
  // Only this device's work is cancelled, where the provider edits above call
  // invalidateAIRequests. The selection is already saved by now, so an error here does not undo
  // it.
  TRY(CancelAIForDevice(instance));
  if (core.hooks().invalidateChecks) core.hooks().invalidateChecks(core.app(), instance);
  return base::Ok();
}

base::Result<desktopai::ProbeResult> Assistant::TestAIProvider() {
  quarrix::desktop::aiProvider provider = TRY(aiProvider());
  return testAIProvider(provider.settings, provider.apiKey);
}

base::Result<desktopai::ProbeResult> Assistant::TestAIProviderProfile(std::string profile_id) {
  DesktopConfig cfg = core.GetConfig();
  // cfg is a local copy, so the saved selections are untouched. Filing the profile under "probe"
  // lets aiSettingsForDevice resolve it like a real choice, and an unknown ID ends in that
  // function's error.
  cfg.AISelections.clear();
  // An empty ID tests the default setting.
  if (!profile_id.empty()) cfg.AISelections["probe"] = profile_id;
  auto [settings, entry] = TRY(aiSettingsForDevice(cfg, "probe"));
  base::SecretBytes key = TRY(aiProviderCredential(settings, cfg, entry, core.keyStoreOpener()));
  return testAIProvider(settings, key);
}

base::Result<desktopai::ProbeResult> Assistant::testAIProvider(const AISettings& settings,
                                                         const base::SecretBytes& api_key) {
  const desktopai::Config cfg = settings.ToConfig();
  TRY(cfg.Validate());
  auto [probe, cancel] = base::WithTimeout(core.context(), aiProbeTimeout);
  {
    // The newest probe ends the one before it.
    std::lock_guard lock(aiMu);
    if (aiProbeCancel) aiProbeCancel();
    // Stays set after the probe has ended, so the next probe may call a cancel that has already
    // run.
    aiProbeCancel = cancel;
  }
  // Runs without aiMu, or a newer probe could not get in to cancel this one.
  desktopai::ProbeResult result = desktopai::Client().Probe(probe, base::AsString(api_key), cfg);
  cancel();
  return result;
}

}  // namespace quarrix::desktop
