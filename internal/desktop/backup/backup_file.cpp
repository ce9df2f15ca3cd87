// The sealed backup file: password rule, key derivation, sealing, opening
// and the strict payload decoder.
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/json_fold.h"
#include "internal/base/json_utf8.h"
#include "internal/desktop/backup/internal.h"
#include "internal/identity/proof.h"
#include "internal/identity/types.h"
#include "internal/node/node.h"
#include "internal/tls/cryptoutil/scrypt.h"

namespace quarrix::desktop {
namespace {

using base::JsonToken;
using base::JsonTokenizer;
using tls::cryptoutil::AES256GCM;

// scrypt (2^17, 8, 1) works in 128 MiB and a little more; the limit leaves
// room for that and no more than twice it.
constexpr tls::cryptoutil::ScryptCost kBackupCost{
    .n = uint64_t{1} << 17, .r = 8, .p = 1, .max_memory = uint64_t{256} << 20};

const char* const kPasswordRule = "备份密码需为 12–1024 字节，至少 12 个字符";
const char* const kBadFormat = "invalid controller backup format or size";
// One text covers a wrong password and damaged bytes, because both show up only as a failed tag
// check and cannot be told apart.
const char* const kBadSeal = "备份密码不正确或文件完整性校验失败";
const char* const kBadPayload = "invalid controller backup payload";

// These shape tests choose refuseUnknown's branch at compile time. Maps match only with
// std::string keys, as JSON member names are strings.
template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct isStringMap : std::false_type {};
template <class T, class C, class A>
struct isStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

// Walks one value against T's field tables and refuses a member that names
// no field, at every level, whatever a record's own leniency. Types are left
// to the decoder that runs after it.
template <class T>
base::Status refuseUnknown(JsonTokenizer& tok, const JsonToken& first) {
  using Type = JsonToken::Type;
  // Bytes is a vector too, but it holds one value and has no members to check, so it falls through
  // to the last branch and is skipped whole.
  if constexpr (isVector<T>::value && !std::is_same_v<T, base::Bytes>) {
    // A value of the wrong shape is skipped, not refused; the decoder reports it in its own pass.
    if (first.type != Type::kBeginArray) return tok.Skip(first);
    for (;;) {
      JsonToken item = TRY(tok.Next());
      if (item.type == Type::kEndArray) return base::Ok();
      TRY(refuseUnknown<typename T::value_type>(tok, item));
    }
  } else if constexpr (isStringMap<T>::value) {
    // Map keys are data, such as device instances, so any name passes and only the values are
    // walked.
    if (first.type != Type::kBeginObject) return tok.Skip(first);
    for (;;) {
      JsonToken name = TRY(tok.Next());
      if (name.type == Type::kEndObject) return base::Ok();
      JsonToken value = TRY(tok.Next());
      TRY(refuseUnknown<typename T::mapped_type>(tok, value));
    }
  } else if constexpr (isOptional<T>::value) {
    return refuseUnknown<typename T::value_type>(tok, first);
  } else if constexpr (base::Record<T>) {
    if (first.type != Type::kBeginObject) return tok.Skip(first);
    for (;;) {
      JsonToken name = TRY(tok.Next());
      if (name.type == Type::kEndObject) return base::Ok();
      JsonToken value = TRY(tok.Next());
      // The tokenizer only moves forward, so one field at most may consume the value. walked holds
      // that field's result and stops the rest from reading on into the next member.
      std::optional<base::Status> walked;
      auto visit = [&](bool fold) {
        base::ForEachField<T>([&](const auto& f) {
          if (walked || !f.InJSON()) return;
          if (fold ? base::EqualFold(f.json, name.text) : f.json == name.text) {
            using M = typename std::decay_t<decltype(f)>::MemberType;
            walked = refuseUnknown<M>(tok, value);
          }
        });
      };
      // Exact names win; case folding is tried only when nothing matched and the record allows it,
      // so a folded match cannot displace an exact one.
      visit(false);
      if (!walked && base::JSONFoldCase<T>()) visit(true);
      if (!walked) return base::Errorf("json: unknown field %q", name.text);
      TRY(*walked);
    }
  } else {
    return tok.Skip(first);
  }
}

// Counts decoded characters, not bytes: "密码" is 2 characters in 6 bytes. An invalid byte counts as
// one character, and empty input gives 0.
size_t countCharacters(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += base::DecodeRune(s, i).size) n++;
  return n;
}

}  // namespace

// Overwrites the identity secret and the tokens before clearing them, since clear alone leaves the
// bytes in memory. State, Config and CAs keep their contents.
void controllerBackup::Wipe() {
  base::Cleanse(Secret);
  Secret.clear();
  for (auto& [instance, token] : Tokens) base::Cleanse(token);
  Tokens.clear();
}

// The minimum counts characters and the maximum counts bytes. Twelve characters take at least 12
// bytes, so the byte minimum needs no check of its own.
base::Status checkBackupPassword(std::string_view password) {
  if (countCharacters(password) < 12 || password.size() > 1024) return base::Error(kPasswordRule);
  return base::Ok();
}

// Checks the password before the costly scrypt run. The same password and salt give the same key,
// so opening must pass the salt stored in the file.
base::Result<AES256GCM> backupAEAD(std::string_view password, base::ByteView salt) {
  TRY(checkBackupPassword(password));
  base::SecretBytes key = TRY(tls::cryptoutil::Scrypt(base::AsBytes(password), salt, kBackupCost,
                                                      AES256GCM::kKeySize));
  // The cipher keeps a copy of its own; key wipes itself on the way out.
  return AES256GCM::New(key);
}

// Layout is magic, salt, nonce, ciphertext, tag. The first three form the header, authenticated
// but not encrypted. With 21 + 32 + 12 header bytes and a 16-byte tag, a 1000-byte payload makes a
// 1081-byte file.
base::Result<base::Bytes> sealControllerBackup(std::string_view password,
                                               const controllerBackup& backup) {
  std::string json = base::ToJSON(backup);
  base::SecretBytes plain(base::AsBytes(json));
  // The JSON text holds the secret and tokens unencrypted, so it is wiped as soon as plain has its
  // copy.
  base::Cleanse(json.data(), json.size());
  if (plain.size() > kBackupMaxPayload) return base::Error("controller backup exceeds 8 MiB");
  // Salt and nonce are drawn anew for each export. GCM must not see a nonce twice under one key,
  // and a new salt gives a new key even for the same password.
  base::Bytes salt = TRY(base::RandomBytes(kBackupSaltSize));
  AES256GCM aead = TRY(backupAEAD(password, salt));
  base::Bytes nonce = TRY(base::RandomBytes(AES256GCM::kNonceSize));

  base::Bytes out(kBackupHeaderSize + plain.size() + AES256GCM::kTagSize);
  std::copy(kBackupMagic.begin(), kBackupMagic.end(), out.begin());
  std::copy(salt.begin(), salt.end(), out.begin() + kBackupMagic.size());
  std::copy(nonce.begin(), nonce.end(), out.begin() + kBackupMagic.size() + kBackupSaltSize);
  std::copy(plain.begin(), plain.end(), out.begin() + kBackupHeaderSize);
  base::MutableByteView all(out);
  base::Status sealed =
      aead.SealInPlace(nonce, all.subspan(kBackupHeaderSize, plain.size()),
                       all.first(kBackupHeaderSize), all.last(AES256GCM::kTagSize));
  if (!sealed) {
    // out received the plaintext before sealing in place, so a failed seal could leave it readable
    // there.
    base::Cleanse(out);
    return sealed.error();
  }
  return out;
}

base::Result<controllerBackup> openControllerBackup(base::ByteView file,
                                                    std::string_view password) {
  // The size test comes first so that taking the magic and the salt stays within bounds. Both
  // tests are cheap and spare a foreign file the scrypt run.
  if (file.size() < kBackupMinFile || file.size() > kBackupMaxFile ||
      base::AsString(file.first(kBackupMagic.size())) != kBackupMagic) {
    return base::Error(kBadFormat);
  }
  AES256GCM aead = TRY(backupAEAD(password, file.subspan(kBackupMagic.size(), kBackupSaltSize)));
  return openSealedBackup(aead, file);
}

// Checks the size again because it can be entered directly with a ready cipher. The magic needs no
// second look: it is part of the authenticated header, so a changed byte fails the tag.
base::Result<controllerBackup> openSealedBackup(const AES256GCM& aead, base::ByteView file) {
  if (file.size() < kBackupMinFile || file.size() > kBackupMaxFile) return base::Error(kBadFormat);
  const base::ByteView header = file.first(kBackupHeaderSize);
  const base::ByteView nonce = header.last(AES256GCM::kNonceSize);
  const base::ByteView sealed = file.subspan(kBackupHeaderSize);
  // Decrypts in a copy that wipes itself, leaving the caller's bytes as they were. An 81-byte file
  // gives an empty copy here and still has to pass the tag check.
  base::SecretBytes plain(sealed.first(sealed.size() - AES256GCM::kTagSize));
  if (!aead.OpenInPlace(nonce, plain.MutableView(), sealed.last(AES256GCM::kTagSize), header)) {
    return base::Error(kBadSeal);
  }
  return decodeBackupPayload(plain);
}

// Reads the text twice: first for unknown members, then for values, since the decoder by itself
// may be more lenient. After that the identity must fit together before the device limits are
// checked.
base::Result<controllerBackup> decodeBackupPayload(base::ByteView plaintext) {
  const std::string_view text = base::AsString(plaintext);
  {
    JsonTokenizer tok(text);
    auto first = tok.Next();
    if (!first || !refuseUnknown<controllerBackup>(tok, *first)) return base::Error(kBadPayload);
  }
  controllerBackup backup;
  base::jsondetail::Decoder d(text);
  auto first = d.tok.Next();
  if (!first || !base::jsondetail::Decode(d, *first, backup) || backup.Version != 1) {
    return base::Error(kBadPayload);
  }
  // Blanks after the value are accepted; a second value such as {} is not.
  if (!d.tok.ExpectEnd()) return base::Error("trailing backup data");

  auto secrets = identity::DecodeSecrets(backup.Secret);
  if (!secrets) return base::Error("backup identity unavailable");
  const identity::Bundle& local = backup.State.Local;
  // The role, the secret's reference and the key material must all belong to one identity.
  // Otherwise a restore would store a secret that its own state file cannot find or use.
  if (local.Role != "admin" ||
      backup.State.SecretRef != std::string(node::kIdentityRefPrefix) + local.KeysetID ||
      !identity::ValidateSecretsForBundle(local, *secrets)) {
    return base::Error("backup dual identity mismatch");
  }
  // Tokens and CAs are counted separately because either map could hold entries that no connection
  // names. 256 passes, 257 does not.
  if (backup.Config.Connections.size() > kBackupMaxDevices ||
      backup.Tokens.size() > kBackupMaxDevices || backup.CAs.size() > kBackupMaxDevices) {
    return base::Error("backup connection limit exceeded");
  }
  return backup;
}

base::Result<controllerBackup> readControllerBackup(std::string_view path,
                                                   std::string_view password) {
  const std::string p(path);
  struct stat looked {};
  if (::lstat(p.c_str(), &looked) != 0) return base::PathError("lstat", p, errno);
  const base::Error unsafe("unsafe backup file type or size");
  if (!S_ISREG(looked.st_mode) || static_cast<uint64_t>(looked.st_size) > kBackupMaxFile) {
    return unsafe;
  }
  // Opened without following a link or waiting on a FIFO; what is read must
  // be the file looked at.
  base::OpenedFile opened = TRY(base::OpenForRead(path, /*follow_symlink=*/false));
  struct stat now {};
  if (::fstat(opened.fd.Get(), &now) != 0 || !S_ISREG(now.st_mode) ||
      now.st_dev != looked.st_dev || now.st_ino != looked.st_ino) {
    return unsafe;
  }
  // The file may have grown since lstat, so the read has its own limit, and passing it is reported
  // as a bad format.
  auto data = base::ReadOpened(opened, kBackupMaxFile);
  if (!data) {
    if (base::Is(data.error(), base::ErrTooLarge)) return base::Error(kBadFormat);
    return data.error();
  }
  return openControllerBackup(*data, password);
}

// A link and open permissions are accepted here, unlike for tokens, as a CA certificate is not
// secret. 65,536 bytes pass and 65,537 do not.
base::Result<base::Bytes> readBoundedBackupCA(std::string_view path) {
  // Regular files only: a FIFO put in the CA's place must not hold the export.
  auto data = base::ReadFileLimited(
      path, {.limit = kBackupMaxCA, .allow_symlink = true, .require_private = false});
  if (!data) {
    if (base::Is(data.error(), base::ErrTooLarge) || base::Is(data.error(), base::ErrStepRead)) {
      return base::Error("invalid backup CA size");
    }
    return data.error();
  }
  return std::move(*data);
}

// ConfigPath stays empty, which drops config_path from the JSON: a backup that has not been
// unpacked has no configuration file to name.
ControllerBackupInfo controllerBackupSummary(const controllerBackup& backup) {
  return {.Subject = backup.State.Local.SubjectID,
          .Instance = backup.State.Local.DeviceInstanceID,
          .CreatedAt = backup.CreatedAt,
          .Devices = static_cast<int64_t>(backup.Config.Connections.size()),
          .ConfigPath = {},
          .RequiresFreshVerification = true};
}

}  // namespace quarrix::desktop
