/*
 * Answers the installation routes of the test operations service, with all changing state under
 * one mutex. A POST creates an installation owned by the session's user; later GETs and PUTs below
 * its id go through Serve, which checks the owner and passes them to the kit, package or mailbox
 * handler. The mailbox keeps the two sides apart: the console reads what DevicePut stored, and
 * what it puts goes to a hook acting as the device. Scripted answers, tampering and hooks are
 * called after the lock is released, so they may call back into the object.
 */
#include "testing/opsservice/installations.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::testing {

namespace {

constexpr char kBase[] = "/api/v1/installations/";
constexpr size_t kMailboxMax = 131072;

std::string Sha(std::string_view s) {
  const auto d = tls::cryptoutil::Sha256(base::AsBytes(s));
  return base::HexEncode(base::ByteView(d.data(), d.size()));
}

// A member that is missing or not a string reads as empty, so callers can't tell it from one sent
// empty.
std::string Text(const base::JsonValue& doc, const char* key) {
  const base::JsonValue* v = doc.Find(key);
  return v != nullptr && v->kind() == base::JsonValue::Kind::kString ? v->Text() : std::string();
}

// Which side puts a mailbox file; the other reads it.
bool DeviceFile(const std::string& name) {
  return name == "agent-bundle.cbor" || name == "response.cbor" || name == "receipt.cbor";
}
bool ConsoleFileName(const std::string& name) {
  return name == "request.cbor" || name == "confirmation.cbor" || name == "activate.json";
}

}  // namespace

// Writes a 512-byte header for each member, then its data padded to a block, and compresses the
// whole in one pass. A name must fit the 100 bytes before the mode field, which is written later
// and would overwrite the rest.
std::string OpsTarGz(const std::vector<std::pair<std::string, std::string>>& files, unsigned mode) {
  std::string tar;
  for (const auto& [name, data] : files) {
    std::string h(512, '\0');
    auto put = [&](size_t at, const std::string& v) { h.replace(at, v.size(), v); };
    // Gives width - 1 digits with leading zeros and leaves the field's last byte to the zero
    // already in the header: mode 0644 in width 8 becomes 0000644.
    auto octal = [](uint64_t v, int width) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%0*llo", width - 1, static_cast<unsigned long long>(v));
      return std::string(buf);
    };
    put(0, name);
    put(100, octal(mode, 8));
    put(108, octal(0, 8));
    put(116, octal(0, 8));
    put(124, octal(data.size(), 12));
    put(136, octal(0, 12));
    // The checksum is taken over the header with its own field read as spaces, so the blanks go in
    // before the sum.
    put(148, "        ");
    h[156] = '0';
    put(257, std::string("ustar\0"
                         "00",
                         8));
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // Six digits and a zero byte fill seven of the eight bytes; the last keeps its space from
    // above.
    put(148, octal(sum, 7) + std::string(1, '\0'));
    // Pads to the next block: 1000 bytes of data get 24 zeros, and the outer remainder gives 512
    // bytes none instead of a whole extra block.
    tar += h + data + std::string((512 - data.size() % 512) % 512, '\0');
  }
  tar += std::string(1024, '\0');
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound depends on the stream's settings, so it comes after the init. With room for the
  // worst case, one Z_FINISH call takes the whole archive.
  std::string out(deflateBound(&z, tar.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(tar.data());
  z.avail_in = static_cast<uInt>(tar.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The handlers share ownership of the object, but it holds ops by plain reference, so ops has to
// outlive the requests answered here.
std::shared_ptr<OpsInstallations> OpsInstallations::Attach(OpsService& ops,
                                                           OpsInstallationsOptions opts) {
  std::shared_ptr<OpsInstallations> self(new OpsInstallations(ops, std::move(opts)));
  ops.Route("POST", "/api/v1/installations",
            [self](const OpsRequest& r) { return self->Create(r); });
  ops.Route("GET", kBase, [self](const OpsRequest& r) { return self->Serve(r); });
  ops.Route("PUT", kBase, [self](const OpsRequest& r) { return self->Serve(r); });
  return self;
}

// Replaces the whole set: kit failures and package answers still waiting in the old knobs are
// dropped, while the counters stay.
void OpsInstallations::SetKnobs(OpsInstallationKnobs knobs) {
  std::lock_guard lk(mu_);
  knobs_ = std::move(knobs);
}

std::vector<OpsInstallation> OpsInstallations::Installations() const {
  std::lock_guard lk(mu_);
  std::vector<OpsInstallation> out;
  for (const auto& [id, inst] : installations_) out.push_back(inst);
  return out;
}

std::optional<OpsInstallation> OpsInstallations::Installation(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = installations_.find(id);
  if (it == installations_.end()) return std::nullopt;
  return it->second;
}

int OpsInstallations::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}
std::vector<std::string> OpsInstallations::RequestBodies() const {
  std::lock_guard lk(mu_);
  return bodies_;
}
int OpsInstallations::Kits() const {
  std::lock_guard lk(mu_);
  return kits_;
}
int OpsInstallations::Packages() const {
  std::lock_guard lk(mu_);
  return packages_;
}
int OpsInstallations::MailboxAsked(const std::string& method, const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = asked_.find({method, name});
  return it == asked_.end() ? 0 : it->second;
}

void OpsInstallations::DevicePut(const std::string& id, const std::string& name, std::string body) {
  std::lock_guard lk(mu_);
  device_files_[{id, name}] = std::move(body);
}

std::optional<std::string> OpsInstallations::ConsoleFile(const std::string& id,
                                                         const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = console_files_.find({id, name});
  if (it == console_files_.end()) return std::nullopt;
  return it->second;
}

// One hook for each installation: a later one replaces it and an empty one turns it off. Files put
// earlier are not replayed to it, but ConsoleFile still returns them.
void OpsInstallations::OnConsolePut(const std::string& id, ConsolePut hook) {
  std::lock_guard lk(mu_);
  hooks_[id] = std::move(hook);
}

OpsAnswer OpsInstallations::Create(const OpsRequest& r) {
  const std::optional<OpsSession> session = ops_.SessionOf(r);
  if (!session) return OpsError(401, "sign in required");
  auto body = base::ParseJSON(r.body);
  if (!body || body->kind() != base::JsonValue::Kind::kObject) return OpsError(400, "bad request");
  auto bundle = base::Base64Decode(Text(*body, "admin_bundle"));
  if (!bundle) return OpsError(400, "bad request");
  std::function<OpsAnswer(const OpsRequest&)> answer;
  {
    std::lock_guard lk(mu_);
    // Requests refused above with 401 or 400 are not counted; only those with a session and a
    // well-formed body get here.
    requests_++;
    bodies_.push_back(r.body);
    answer = knobs_.installation_answer;
  }
  if (answer) return answer(r);
  std::lock_guard lk(mu_);
  // The id is 32 hex digits of a hash over the running count and the body, so the same body sent
  // again later gets another id: first "1" plus the body is hashed, then "2" plus the body.
  OpsInstallation inst{
      .id = Sha(std::to_string(requests_) + r.body).substr(0, 32),
      .user_id = session->user.id,
      .subject = Text(*body, "subject"),
      .platform = Text(*body, "platform"),
      .channel_id = Text(*body, "channel_id"),
      .admin_bundle = std::string(base::AsString(*bundle)),
      .admin_hash = Text(*body, "admin_hash"),
      .relay_url = opts_.relay_url,
      .expires_at = opts_.expires_at,
  };
  inst.route = opts_.route.empty() ? "route-" + inst.id : opts_.route;
  installations_[inst.id] = inst;
  return OpsJSON(200, "{\"id\":\"" + inst.id + "\",\"subject\":" + OpsQuote(inst.subject) +
                          ",\"platform\":" + OpsQuote(inst.platform) + ",\"relay_url\":" +
                          OpsQuote(inst.relay_url) + ",\"route\":" + OpsQuote(inst.route) +
                          ",\"expires_at\":" + std::to_string(inst.expires_at) +
                          ",\"command\":\"curl -fsSL https://ops.example.test/i | sh\"}");
}

OpsAnswer OpsInstallations::Serve(const OpsRequest& r) {
  const std::optional<OpsSession> session = ops_.SessionOf(r);
  if (!session) return OpsError(401, "sign in required");
  const std::string rest = r.path.substr(std::string_view(kBase).size());
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return OpsError(404, "not found");
  const std::string id = rest.substr(0, slash);
  const std::string name = rest.substr(slash + 1);
  std::optional<OpsInstallation> inst = Installation(id);
  if (!inst || inst->user_id != session->user.id) return OpsError(404, "installation not found");
  if (name == "kit.tar.gz" && r.method == "GET") return Kit(*inst);
  if (name == "package.tar.gz" && r.method == "GET") return Package(r);
  return Mailbox(r, *inst, name);
}

OpsAnswer OpsInstallations::Kit(const OpsInstallation& inst) {
  std::function<void(std::map<std::string, std::string>&)> tamper;
  {
    std::lock_guard lk(mu_);
    kits_++;
    // Failures come before the stall, so a test can set both: the listed statuses go out first,
    // one for each request, and only then are kits held.
    if (!knobs_.kit_failures.empty()) {
      const int status = knobs_.kit_failures.front();
      knobs_.kit_failures.erase(knobs_.kit_failures.begin());
      return OpsError(status, "kit not ready");
    }
    if (knobs_.kit_stall) return OpsAnswer{.stall = true};
    tamper = knobs_.tamper_kit;
  }
  const size_t dash = inst.platform.find('-');
  std::map<std::string, std::string> files = opts_.kit_files;
  // Replaces an invite.json given among the kit files. The package hash comes from the options, so
  // when the package knob swaps the served bytes, the invitation still names the hash of the
  // options' package.
  files["invite.json"] =
      "{\"schema\":\"quarrix.linux-invitation/v1\",\"ssh_public_key\":\"\",\"p2p_stun\":[],"
      "\"id\":\"" +
      inst.id + "\",\"subject\":" + OpsQuote(inst.subject) +
      ",\"platform\":" + OpsQuote(inst.platform.substr(0, dash)) +
      ",\"goarch\":" + OpsQuote(dash == std::string::npos ? "" : inst.platform.substr(dash + 1)) +
      ",\"url\":" + OpsQuote(ops_.Endpoint() + "/enroll/" + inst.id) +
      ",\"relay_url\":" + OpsQuote(inst.relay_url) + ",\"route\":" + OpsQuote(inst.route) +
      ",\"admin_sha256\":\"" + Sha(inst.admin_bundle) +
      "\",\"expires_at\":" + std::to_string(inst.expires_at) + ",\"token\":\"" +
      std::string(48, 't') + "\",\"release_key_sha256\":" + OpsQuote(opts_.release_key_sha256) +
      ",\"package_sha256\":\"" + Sha(opts_.package) +
      "\",\"sequence\":" + std::to_string(opts_.sequence) + "}";
  if (tamper) tamper(files);
  // invite.json first, as the service packs it.
  std::vector<std::pair<std::string, std::string>> members = {
      {"invite.json", files["invite.json"]}};
  // If tamper_kit removed invite.json, the lookup above put back an empty one, so the archive
  // still starts with that member.
  for (auto& [name, text] : files) {
    if (name != "invite.json") members.emplace_back(name, text);
  }
  return OpsAnswer{.body = OpsTarGz(members), .content_type = "application/gzip"};
}

OpsAnswer OpsInstallations::Package(const OpsRequest& r) {
  std::function<OpsAnswer(const OpsRequest&)> scripted;
  // The options' package is never copied: it is as large as a real one.
  std::string replaced;
  // The options are const, so this pointer can be read without the lock; the knob's bytes may be
  // replaced meanwhile and are copied.
  const std::string* held = &opts_.package;
  {
    std::lock_guard lk(mu_);
    packages_++;
    if (!knobs_.package_answers.empty()) {
      scripted = std::move(knobs_.package_answers.front());
      knobs_.package_answers.erase(knobs_.package_answers.begin());
    }
    if (knobs_.package) held = &(replaced = *knobs_.package);
  }
  if (scripted) return scripted(r);
  const std::string& pkg = *held;
  long long first = 0, last = -1;
  // Both ends of the range are required: a missing header or an open range such as bytes=100- gets
  // 416, and so does any range of an empty package.
  const std::string range = r.Header("Range").value_or("");
  if (std::sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last) != 2 || first < 0 ||
      last < first || static_cast<size_t>(first) >= pkg.size()) {
    return OpsError(416, "range not satisfiable");
  }
  // The end is inclusive and cut to the package: of 1000 bytes, bytes=900-1999 becomes 900-999,
  // which is 100 bytes.
  last = std::min<long long>(last, static_cast<long long>(pkg.size()) - 1);
  OpsAnswer a{.status = 206,
              .body = pkg.substr(first, last - first + 1),
              .content_type = "application/gzip"};
  a.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                              std::to_string(last) + "/" +
                                              std::to_string(pkg.size()));
  return a;
}

OpsAnswer OpsInstallations::Mailbox(const OpsRequest& r, const OpsInstallation& inst,
                                    const std::string& name) {
  ConsolePut hook;
  {
    std::lock_guard lk(mu_);
    // Counted before the checks below, so polls answered 404 or by the knob show up in
    // MailboxAsked too.
    asked_[{r.method, name}]++;
    if (auto it = knobs_.mailbox_status.find(name); it != knobs_.mailbox_status.end()) {
      return OpsError(it->second, "mailbox unavailable");
    }
    if (r.method == "GET") {
      if (!DeviceFile(name)) return OpsError(404, "not found");
      auto it = device_files_.find({inst.id, name});
      if (it == device_files_.end()) return OpsError(404, "not yet");
      return OpsAnswer{.body = it->second, .content_type = "application/octet-stream"};
    }
    if (!ConsoleFileName(name)) return OpsError(403, "not the console's file");
    if (r.body.empty() || r.body.size() > kMailboxMax) return OpsError(413, "bad size");
    console_files_[{inst.id, name}] = r.body;
    if (auto it = hooks_.find(inst.id); it != hooks_.end()) hook = it->second;
  }
  // Called without the lock because the device may answer from here with DevicePut, which takes
  // mu_. The console gets its 200 only once the hook returns, so what the device put is there for
  // its next GET.
  if (hook) hook(name, r.body);
  return OpsJSON(200, "{\"ok\":true}");
}

}  // namespace quarrix::testing
