/*
 * Answers one HTTPS request per connection from files under the root folder and keeps a log of
 * what it answered. Start issues a certificate and hands Serve to the loop server; Serve reads
 * head and body, applies the knobs, asks Handle for a status and writes the answer. Handle settles
 * target, record, token and expiry before it looks at the artifact itself. Knobs, read counts and
 * the log are shared between connections and guarded by mu_, which Handle takes itself, so it must
 * be called without it. Stop wakes stalled answers while the loop shuts down.
 */
#include "testing/enrollmailbox/enrollmailbox.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <fstream>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/json.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "testing/services/requesthead.h"

namespace quarrix::testing {
namespace {

constexpr size_t kMaxHead = 16 * 1024;

// Which side puts each name; the other side reads it. The kit and the
// package are placed over SSH: never put, read by the device.
const std::map<std::string, std::string, std::less<>>& PutBy() {
  // Built once, so that an iterator from one PutBy() call can be compared with the end() of
  // another, as Handle does.
  static const std::map<std::string, std::string, std::less<>> m = {
      {"kit.tar.gz", ""},           {"package.tar.gz", ""},      {"agent-bundle.cbor", "agent"},
      {"agent-token.sha256", "agent"}, {"request.cbor", "admin"}, {"response.cbor", "agent"},
      {"confirmation.cbor", "admin"}, {"receipt.cbor", "agent"},  {"activate.json", "admin"},
  };
  return m;
}

// Upper-case digits are refused, and so are dots and slashes, so an id can't name a folder outside
// the root.
bool IsHex32(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A status without a case, such as the 500 of a failed write, goes out with the word Status.
const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

struct Request {
  std::string method, target;
  std::map<std::string, std::string> headers;  // lower-case names
};

// Body bytes that arrived together with the head stay in pending, where Serve goes on reading.
// Names are lowered so that Content-Length and content-length find the same entry; of such a pair
// the later one wins.
base::Result<Request> ReadHead(base::Conn& conn, std::string& pending) {
  RequestHead head = TRY(ReadRequestHead(conn, pending, kMaxHead));
  Request req;
  req.method = std::move(head.method);
  req.target = std::move(head.target);
  for (auto& [n, v] : head.headers) req.headers[LowerASCII(n)] = std::move(v);
  return req;
}

std::string DigestHex(std::string_view text) {
  const auto d = tls::cryptoutil::Sha256(base::AsBytes(text));
  return base::HexEncode(base::ByteView(d.data(), d.size()));
}

}  // namespace

base::Result<std::unique_ptr<EnrollMailbox>> EnrollMailbox::Start(EnrollMailboxOptions opts) {
  if (opts.root.empty()) return base::Error("enrollment mailbox needs a root folder");
  // The constructor is private, which std::make_unique can't reach.
  std::unique_ptr<EnrollMailbox> s(new EnrollMailbox());
  s->root_ = opts.root;
  s->now_ = opts.now ? std::move(opts.now) : base::SystemNow();
  TestCA ca = TRY(TestCA::Generate("Quarrix Test Enrollment CA"));
  std::vector<std::string> names = opts.dns_names;
  names.push_back("localhost");
  TestCertificate cert = TRY(ca.Issue(names, {"127.0.0.1"}));
  ServerCtx ctx = TRY(MakeServerCtx(cert));
  s->ca_pem_ = ca.CertPEM();
  // The handler holds a bare pointer. That works because the destructor calls Stop, so the loop
  // ends before the members it uses.
  auto serve = [p = s.get()](base::Conn& conn, base::Conn&) { p->Serve(conn); };
  s->loop_ = TRY(LoopServer::Start(std::move(ctx), opts.port, std::move(serve)));
  // Asked of the loop, since opts.port may be 0 and the real port is known only after listening.
  s->port_ = s->loop_->Port();
  return s;
}

EnrollMailbox::~EnrollMailbox() { Stop(); }

std::string EnrollMailbox::URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

void EnrollMailbox::SetKnobs(MailboxKnobs knobs) {
  std::lock_guard lk(mu_);
  knobs_ = std::move(knobs);
  // A new burst starts at 502 again and a new stall holds until the next Release. The read counts
  // behind the changed knob are kept.
  burst_sent_ = 0;
  released_ = false;
}

void EnrollMailbox::Release() {
  std::lock_guard lk(mu_);
  released_ = true;
  released_cv_.notify_all();
}

std::vector<MailboxRequest> EnrollMailbox::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void EnrollMailbox::Stop() {
  // Null when Start failed before the loop was up and the half-built object is destroyed.
  if (!loop_) return;
  // A stalled answer waits on the knob, not on its connection.
  loop_->Stop([this] {
    std::lock_guard lk(mu_);
    // Set under mu_, so a handler that has just tested the condition and is about to sleep can't
    // miss the wake-up.
    stopped_ = true;
    released_cv_.notify_all();
  });
}

int EnrollMailbox::Handle(const std::string& method, const std::string& target,
                          const std::string& bearer, const std::string& body, std::string& out,
                          std::string& out_path, std::string& side) {
  // "/ID/NAME" and nothing else.
  if (target.size() < 35 || target[0] != '/' || target[33] != '/') return 404;
  // The slash at 0, 32 digits at 1 to 32, the slash at 33 and the name from 34 on; hence the least
  // size of 35.
  const std::string id = target.substr(1, 32), name = target.substr(34);
  const auto putter = PutBy().find(name);
  if (!IsHex32(id) || putter == PutBy().end()) return 404;
  const std::string folder = base::JoinPath(root_, id);
  auto record_bytes = base::ReadFileLimited(base::JoinPath(folder, "mailbox.json"),
                                            {.limit = 4096, .require_private = false});
  if (!record_bytes) return 404;
  auto record = base::ParseJSON(base::AsString(*record_bytes));
  if (!record) return 404;
  const base::JsonValue* expires = record->Find("expires_at");
  const base::JsonValue* agent = record->Find("agent_sha256");
  const base::JsonValue* admin = record->Find("admin_sha256");
  if (expires == nullptr || agent == nullptr || admin == nullptr) return 404;

  const std::string digest = DigestHex(bearer);
  // Set before any later refusal, so the log shows the side for a 403, 409 or 410 too. An empty
  // token matches neither side.
  side = !bearer.empty() && digest == agent->Text()   ? "agent"
         : !bearer.empty() && digest == admin->Text() ? "admin"
                                                      : "";
  if (side.empty()) return 401;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          now_().time_since_epoch()).count();
  // The expiry second itself is already too late: with expires_at 1000, 999 passes and 1000
  // answers 410.
  if (now >= std::stoll(expires->Text())) return 410;

  // Held to the end, so that two puts of one name can't both find it absent and both write.
  std::lock_guard lk(mu_);
  if (knobs_.missing.contains(name)) return 404;
  const std::string path = base::JoinPath(folder, name);
  const std::string& put_by = putter->second;
  if (method == "GET") {
    // Read by the side that does not put it (the device reads the kit).
    if ((put_by.empty() && side != "agent") || (!put_by.empty() && side == put_by)) return 403;
    auto exists = base::OpenForRead(path, false);
    if (!exists) return 404;
    // Only reads of a file that exists are counted. With the changed knob the first read (0) gets
    // the stored bytes, the second gets them with "~changed 1" added, the third with "~changed 2".
    const int reads = reads_[target]++;
    if (knobs_.changed.contains(name) && reads > 0) {
      auto bytes = base::ReadFileLimited(path, {.limit = kMailboxBodyMax, .require_private = false});
      if (!bytes) return 404;
      out.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      out += base::Sprintf("~changed %d", reads);
      return 200;
    }
    out_path = path;
    return 200;
  }
  if (method != "PUT") return 405;
  if (put_by.empty() || side != put_by) return 403;
  if (body.size() > kMailboxBodyMax) return 413;
  auto existing = base::ReadFileLimited(path, {.limit = kMailboxBodyMax, .require_private = false});
  if (existing) {
    // Equal bytes answer 200, so a client that lost the first answer can repeat its put. Stored
    // bytes are not replaced.
    return base::AsString(*existing) == body ? 200 : 409;
  }
  if (!base::WriteFileAtomic(path, base::AsBytes(body), {.mode = 0640})) return 500;
  return 201;
}

void EnrollMailbox::Serve(base::Conn& conn) {
  std::string pending;
  auto req = ReadHead(conn, pending);
  if (req) {
    MailboxRequest seen{.method = req->method, .target = req->target};
    // 0 means undecided. The later steps choose a status only while it is 0, so an early 411 or
    // 413 stands.
    int status = 0;
    std::string body;
    size_t length = 0;
    const auto cl = req->headers.find("content-length");
    if (req->method == "PUT" && cl == req->headers.end()) status = 411;
    if (cl != req->headers.end()) {
      length = std::strtoull(cl->second.c_str(), nullptr, 10);
      if (length > kMailboxBodyMax) status = 413;
    }
    // The body; one refused for its size is still read (within reason), so
    // that the client sees the answer rather than a reset connection.
    bool read_ok = true;
    // Up to 4 * 131072 = 524288 bytes are read for a refused body; a longer one is answered
    // unread.
    const bool drain = status == 0 || (status == 413 && length <= 4 * kMailboxBodyMax);
    while (drain && pending.size() < length) {
      uint8_t chunk[16384];
      auto n = conn.Read(chunk);
      if (!n || *n == 0) {
        read_ok = false;
        break;
      }
      pending.append(reinterpret_cast<const char*>(chunk), *n);
    }
    body = pending.substr(0, length);
    std::string bearer;
    if (auto a = req->headers.find("authorization");
        a != req->headers.end() && a->second.starts_with("Bearer ")) {
      bearer = a->second.substr(7);
    }
    MailboxKnobs knobs;
    {
      std::unique_lock lk(mu_);
      knobs = knobs_;
      // The wait lets go of mu_, so SetKnobs, Release and Requests still work while answers are
      // stalled.
      if (knobs.stall) released_cv_.wait(lk, [&] { return released_ || stopped_; });
      // Counted on the shared knobs_, not the copy, so that parallel requests use up one burst
      // between them.
      if (status == 0 && knobs_.burst > 0) {
        static constexpr int kBurst[] = {502, 503, 504};
        status = kBurst[burst_sent_++ % 3];
        knobs_.burst--;
      }
    }
    std::string out, out_path;
    if (status == 0 && read_ok) {
      status = knobs.redirect ? 302 : Handle(req->method, req->target, bearer, body, out, out_path,
                                             seen.side);
    }
    // Still undecided here means that the body ended before its declared length.
    if (status == 0) status = 400;
    seen.status = status;
    {
      std::lock_guard lk(mu_);
      // Logged before the answer is sent, so a client that has its answer is already in
      // Requests().
      requests_.push_back(seen);
    }
    std::string head = base::Sprintf("HTTP/1.1 %d %s\r\nConnection: close\r\n", status,
                                     Reason(status));
    if (status == 302) head += "Location: " + URL() + req->target + "\r\n";
    if (!out_path.empty()) {
      // Artifacts placed over SSH may be large: sent from the file.
      std::ifstream in(out_path, std::ios::binary | std::ios::ate);
      // The stream was opened at its end, so the position is the file's size.
      const auto size = static_cast<size_t>(in.tellg());
      in.seekg(0);
      head += base::Sprintf("Content-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n",
                            size);
      if (base::WriteAll(conn, base::AsBytes(head))) {
        std::vector<char> buf(65536);
        // The last, shorter block makes read fail but leaves gcount above 0, so it is still sent:
        // 70000 bytes go out as 65536 and 4464.
        while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
          if (!base::WriteAll(conn, base::ByteView(reinterpret_cast<const uint8_t*>(buf.data()),
                                                   static_cast<size_t>(in.gcount())))) {
            break;
          }
        }
      }
    } else {
      if (out.empty() && status >= 300) out = base::Sprintf("%d %s\n", status, Reason(status));
      head += base::Sprintf("Content-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n",
                            out.size());
      base::IgnoreError(base::WriteAll(conn, base::AsBytes(head + out)));
    }
  }
}

}  // namespace quarrix::testing
