/*
 * Keeps secrets in a keyring as unpadded Base64 text. Each operation checks the reference before
 * it touches the keyring. Get and Delete turn the keyring's not-found error into
 * ErrSecretNotFound, while Put needs that same error before it may write.
 */
#include "internal/keystore/platform.h"

#include "internal/base/encoding.h"

namespace quarrix::keystore {

namespace ss = platform::secretservice;

PlatformStore::PlatformStore() : keyring_(ss::SystemKeyring()) {}

base::Status PlatformStore::Put(std::string_view ref, base::ByteView value) {
  TRY(ValidateRef(ref));
  if (value.empty() || value.size() > kMaxSecretSize) return base::Error("invalid secret size");
  auto existing = keyring_->Lookup(kPlatformService, ref);
  if (existing) return base::Errorf("secret %q already exists", ref);
  // Only a lookup that finds nothing lets the write go on. After any other failure it is unknown
  // whether an item exists, so Put stops.
  if (!base::Is(existing.error(), ss::ErrNotFound)) {
    return base::Errorf("check macOS Keychain: %w", existing.error());
  }
  std::string text = base::Base64RawEncode(value);
  auto stored = keyring_->Store(kPlatformService, ref, text);
  // Wiped before the result is looked at, so a failed store leaves no encoded copy here either.
  base::Cleanse(text.data(), text.size());
  if (!stored) return base::Errorf("store secret in macOS Keychain: %w", stored.error());
  return base::Ok();
}

base::Result<base::SecretBytes> PlatformStore::Get(std::string_view ref) {
  TRY(ValidateRef(ref));
  auto text = keyring_->Lookup(kPlatformService, ref);
  if (!text) {
    if (base::Is(text.error(), ss::ErrNotFound)) return ErrSecretNotFound;
    return base::Errorf("read secret from macOS Keychain: %w", text.error());
  }
  auto value = base::Base64RawDecode(*text);
  // Done ahead of the corrupt check, so rejected text is wiped too.
  base::Cleanse(text->data(), text->size());
  if (!value) return base::Error("macOS Keychain item is corrupt");
  return base::SecretBytes::Adopt(std::move(*value));
}

base::Status PlatformStore::Delete(std::string_view ref) {
  TRY(ValidateRef(ref));
  auto removed = keyring_->Delete(kPlatformService, ref);
  if (!removed) {
    if (base::Is(removed.error(), ss::ErrNotFound)) return ErrSecretNotFound;
    return base::Errorf("delete secret from macOS Keychain: %w", removed.error());
  }
  return base::Ok();
}

}  // namespace quarrix::keystore
