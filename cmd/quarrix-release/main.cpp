// quarrix-release: the maintainers' release tool and the verifier that
// installation kits carry.
//   quarrix-release keygen --private PATH --public PATH
//   quarrix-release sign --artifact PATH --component NAME --version VERSION
//       --sequence N --goos OS --goarch ARCH --key PRIVATE
//       --manifest OUT --signature OUT [--created-unix SECONDS]
//   quarrix-release verify --artifact PATH --component NAME --goos OS
//       --goarch ARCH --min-sequence N --public PATH --manifest PATH
//       --signature PATH
//   quarrix-release seal --keys SEEDS PATH
// A failure is its message alone on standard error and exit status 1; a
// malformed command line is exit status 2.
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/platform/codeseal/codeseal.h"
#include "internal/release/keys.h"
#include "internal/release/release.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace {

using namespace quarrix;
namespace codeseal = quarrix::platform::codeseal;

constexpr std::string_view kUsage =
    "usage: quarrix-release keygen --private PATH --public PATH\n"
    "       quarrix-release sign --artifact PATH --component NAME --version VERSION --sequence N\n"
    "           --goos OS --goarch ARCH --key PRIVATE --manifest OUT --signature OUT\n"
    "           [--created-unix SECONDS]\n"
    "       quarrix-release verify --artifact PATH --component NAME --goos OS --goarch ARCH\n"
    "           --min-sequence N --public PATH --manifest PATH --signature PATH\n"
    "       quarrix-release seal --keys SEEDS PATH\n";

struct UsageError {
  std::string message;
};

int Fail(std::string_view message) {
  // A string_view need not end in a NUL, so the length is passed along; the precision argument of
  // %.*s must be an int.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

int Usage(std::string_view message) {
  std::fprintf(stderr, "quarrix-release: %.*s\n%.*s", static_cast<int>(message.size()),
               message.data(), static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

// Options as "--name value" or "--name=value" (one dash also does); each
// once; all of required, and nothing outside required and optional.
base::Result<std::map<std::string, std::string>> ParseOptions(
    const std::vector<std::string>& args, const std::set<std::string>& required,
    const std::set<std::string>& optional = {}) {
  // Walks the arguments once, taking one or two per option, and checks for missing names only at
  // the end. Unknown and repeated names therefore win over missing ones when a command line has
  // both mistakes.
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    if (!a.starts_with("-") || a == "-" || a == "--") {
      return base::Errorf("unexpected argument %q", a);
    }
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    std::string name, value;
    // The first '=' splits, so a value may hold more of them: "--key=a=b" gives the name "key" and
    // the value "a=b". An empty value, as in "--key=", is accepted here and left to the command to
    // judge.
    if (size_t eq = a.find('='); eq != std::string_view::npos) {
      name = std::string(a.substr(0, eq));
      value = std::string(a.substr(eq + 1));
    } else {
      name = std::string(a);
      if (i + 1 >= args.size()) return base::Errorf("option --%s needs a value", name);
      // The next argument is the value whatever it looks like: "--key --manifest" stores
      // "--manifest" under "key". The increment keeps the loop from reading it again as an option.
      value = args[++i];
    }
    if (!required.contains(name) && !optional.contains(name)) {
      return base::Errorf("unknown option --%s", name);
    }
    // emplace leaves an existing entry alone and reports false, which is how a repeat is noticed.
    if (!out.emplace(name, value).second) return base::Errorf("option --%s given twice", name);
  }
  for (const std::string& name : required) {
    if (!out.contains(name)) return base::Errorf("missing option --%s", name);
  }
  return out;
}

// Accepts text only if the whole of it is a number that fits T. from_chars skips no spaces, takes
// no plus sign, and takes a minus only for a signed T. "70x" parses 70 but stops before the end,
// so it is refused, and so is a value too large for T.
template <class T>
base::Result<T> ParseNumber(std::string_view name, std::string_view text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return base::Errorf("invalid value %q for --%s", text, name);
  }
  return v;
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
// Any lstat failure yields false.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

int Keygen(const std::vector<std::string>& args) {
  auto o = ParseOptions(args, {"private", "public"});
  if (!o) return Usage(o.error().Message());
  const std::string& priv_path = o->at("private");
  const std::string& pub_path = o->at("public");
  // Both checked first, so a refusal never leaves half a key pair.
  for (const std::string& p : {priv_path, pub_path}) {
    if (Exists(p)) return Fail(p + " already exists");
  }
  // The pair is generated and both halves are encoded before the first write, so a failure in
  // either step leaves no file behind.
  auto key = tls::cryptoutil::Ed25519Generate();
  if (!key) return Fail(key.error().Message());
  auto priv = release::MarshalPrivateKeyPEM(key->get());
  if (!priv) return Fail(priv.error().Message());
  auto pub = release::MarshalPublicKeyPEM(key->get());
  if (!pub) return Fail(pub.error().Message());
  if (auto st = base::WriteFileOnce(priv_path, base::ByteView(priv->data(), priv->size()), 0600);
      !st) {
    return Fail(st.error().Message());
  }
  if (auto st = base::WriteFileOnce(pub_path, base::AsBytes(*pub), 0644); !st) {
    return Fail(st.error().Message());
  }
  // The printed value is the SHA-256 of the public key file's exact bytes, PEM lines included, so
  // it can be recomputed from the file alone.
  std::printf("release trust root %s\n",
              base::HexEncode(tls::cryptoutil::Sha256(base::AsBytes(*pub))).c_str());
  return 0;
}

int Sign(const std::vector<std::string>& args) {
  auto o = ParseOptions(args,
                        {"artifact", "component", "version", "sequence", "goos", "goarch", "key",
                         "manifest", "signature"},
                        {"created-unix"});
  if (!o) return Usage(o.error().Message());
  release::Manifest m;
  m.Format = std::string(release::kManifestFormat);
  m.Component = o->at("component");
  m.Version = o->at("version");
  m.GOOS = o->at("goos");
  m.GOARCH = o->at("goarch");
  // The sequence is unsigned, so "-1" is a malformed command line with status 2 rather than a
  // refusal with status 1.
  auto seq = ParseNumber<uint64_t>("sequence", o->at("sequence"));
  if (!seq) return Usage(seq.error().Message());
  m.Sequence = *seq;
  // The clock is only the default. With --created-unix the field is fixed, so repeated runs on the
  // same input do not differ by their time.
  m.CreatedUnix = static_cast<int64_t>(std::time(nullptr));
  if (auto it = o->find("created-unix"); it != o->end()) {
    auto created = ParseNumber<int64_t>("created-unix", it->second);
    if (!created) return Usage(created.error().Message());
    m.CreatedUnix = *created;
  }
  // Size and digest are taken from the artifact itself, never from the command line.
  auto digest = release::HashArtifact(o->at("artifact"));
  if (!digest) return Fail(digest.error().Message());
  m.Size = digest->Size;
  m.SHA256 = digest->SHA256;
  // Never sign what a verifier would refuse.
  if (auto st = release::ValidateManifest(m); !st) return Fail(st.error().Message());

  // The private key is read only after the manifest has passed validation, so a refused manifest
  // ends before the key is touched.
  auto pem = base::ReadSecretLimited(o->at("key"), {.limit = release::kPublicKeyLimit});
  if (!pem) return Fail(pem.error().Message());
  auto key = release::ParsePrivateKeyPEM(base::ByteView(pem->data(), pem->size()));
  if (!key) return Fail(key.error().Message());
  // This one string is both signed and written. Serializing the manifest a second time for the
  // file would risk bytes that the signature does not cover.
  const std::string manifest = base::ToJSONIndent(m, "", "  ") + "\n";
  auto sig = release::SignManifest(key->get(), manifest);
  if (!sig) return Fail(sig.error().Message());
  // Writing starts only once the signature exists, so a bad key or a signing failure leaves
  // earlier output files as they were.
  if (auto st = base::WriteFileAtomic(o->at("manifest"), base::AsBytes(manifest), {.mode = 0644});
      !st) {
    return Fail(st.error().Message());
  }
  if (auto st =
          base::WriteFileAtomic(o->at("signature"), base::AsBytes(*sig + "\n"), {.mode = 0644});
      !st) {
    return Fail(st.error().Message());
  }
  return 0;
}

// Prints nothing on success; a calling script reads the exit status. The minimum is inclusive: a
// release with sequence 70 passes --min-sequence 70 and is refused with 71.
int Verify(const std::vector<std::string>& args) {
  auto o = ParseOptions(args, {"artifact", "component", "goos", "goarch", "min-sequence", "public",
                               "manifest", "signature"});
  if (!o) return Usage(o.error().Message());
  auto min = ParseNumber<uint64_t>("min-sequence", o->at("min-sequence"));
  if (!min) return Usage(min.error().Message());
  auto m = release::Verify({.ArtifactPath = o->at("artifact"),
                            .ManifestPath = o->at("manifest"),
                            .SignaturePath = o->at("signature"),
                            .PublicKeyPath = o->at("public"),
                            .Component = o->at("component"),
                            .GOOS = o->at("goos"),
                            .GOARCH = o->at("goarch"),
                            .MinSequence = *min});
  if (!m) return Fail(m.error().Message());
  return 0;
}

// The code-signing seeds: two lines "ed25519 BASE64" and "ml-dsa-65 BASE64",
// each a 32-byte seed, in the form of the public keys file a release build
// names. Only the maintainers hold it, readable by its owner alone.
base::Result<codeseal::SigningKeys> ReadSigningKeys(const std::string& path) {
  auto text = TRY(base::ReadSecretLimited(path, {.limit = 4096}));
  // A view into text, not a copy, so text must stay alive until the loop is done.
  std::string_view rest(reinterpret_cast<const char*>(text.data()), text.size());
  base::Bytes ed, ml;
  // Clears both decoded seeds on every way out, including the early returns hidden in TRY. It
  // holds references, so it clears what the buffers contain at the end, and it is declared after
  // them so that it runs while they still exist.
  struct Wipe {
    base::Bytes& a;
    base::Bytes& b;
    ~Wipe() {
      base::Cleanse(a);
      base::Cleanse(b);
    }
  } wipe{ed, ml};
  auto bad = [&] {
    return base::Errorf("%s: expected the lines \"ed25519 SEED\" and \"ml-dsa-65 SEED\"", path);
  };
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // For a last line without a line feed nl is npos; substr then takes all that is left and the
    // next statement empties rest, which ends the loop.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    size_t sp = line.find(' ');
    std::string_view name = line.substr(0, sp);
    base::Bytes* seed = name == "ed25519" ? &ed : name == "ml-dsa-65" ? &ml : nullptr;
    // The null test has to come first because the last one dereferences seed. A seed that is
    // already filled means its line appeared twice.
    if (seed == nullptr || sp == std::string_view::npos || !seed->empty()) return bad();
    auto decoded = base::Base64Decode(line.substr(sp + 1));
    if (!decoded) return bad();
    *seed = std::move(*decoded);
    // Valid Base64 of the wrong length is refused too: "AAAA" decodes to 3 bytes. It also ensures
    // that an accepted seed is never empty, which the duplicate and missing-line tests rely on.
    if (seed->size() != 32) return bad();
  }
  if (ed.empty() || ml.empty()) return bad();
  codeseal::SigningKeys keys;
  keys.ed25519 = TRY(tls::cryptoutil::Ed25519FromSeed(ed));
  keys.mldsa65 = TRY(tls::cryptoutil::MLDSA65FromSeed(ml));
  return keys;
}

// Seals a bundle (Contents/_CodeSignature/CodeSeal) or a single program (a
// trailer), replacing the seal it carries.
int Seal(const std::vector<std::string>& args) {
  std::vector<std::string> options = args;
  // The path must come last, so it is taken off the end before the options are parsed. With "seal
  // --keys F" the path becomes F, "--keys" is left without a value, and the result is a usage
  // error.
  if (options.empty() || options.back().starts_with("-")) return Usage("seal needs a PATH");
  const std::string target = options.back();
  options.pop_back();
  auto o = ParseOptions(options, {"keys"});
  if (!o) return Usage(o.error().Message());
  auto keys = ReadSigningKeys(o->at("keys"));
  if (!keys) return Fail(keys.error().Message());
  if (auto st = codeseal::Seal(target, *keys); !st) return Fail(st.error().Message());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  // Skips the program name and the command. With argc 4 for "seal --keys=F P", args holds the last
  // two; with no command both iterators are argv + argc and args is empty.
  const std::vector<std::string> args(argv + (argc > 1 ? 2 : argc), argv + argc);
  if (command == "keygen") return Keygen(args);
  if (command == "sign") return Sign(args);
  if (command == "verify") return Verify(args);
  if (command == "seal") return Seal(args);
  return Usage(command.empty() ? "missing command" : "unknown command " + command);
}
