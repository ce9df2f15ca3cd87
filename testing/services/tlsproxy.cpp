/*
 * Accepts TLS connections on a loopback port and serves one CONNECT request on each, in a thread
 * of its own. Serve does the handshake, reads and records the request, checks method and
 * credentials, and hands over to Tunnel, which dials the mapped address and copies bytes both
 * ways. Open connections are listed in live_ so that Stop can close them and wake the threads
 * blocked on them. mu_ guards stopped_, live_ and requests_, and is held while threads_ grows.
 */
#include "testing/services/tlsproxy.h"

#include <algorithm>

#include "internal/base/bytes.h"
#include "internal/base/encoding.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "internal/tls/tlsconn/tlsconn.h"
#include "testing/network/relay_internal.h"

namespace quarrix::testing {
namespace {

constexpr auto kHandshakeLimit = std::chrono::seconds(10);

// Copies from one side to the other until either ends.
void Copy(base::Conn& from, base::Conn& to) {
  uint8_t buf[16 * 1024];
  for (;;) {
    auto n = from.Read(buf);
    if (!n || !base::WriteAll(to, base::ByteView(buf, *n))) return;
  }
}

}  // namespace

base::Result<std::unique_ptr<TLSProxy>> TLSProxy::Start(TLSProxyOptions opts) {
  std::unique_ptr<TLSProxy> p(new TLSProxy());
  TestCA ca = TRY(TestCA::Generate("Quarrix Test Proxy CA"));
  TestCertificate cert = TRY(ca.Issue({"localhost"}, {"127.0.0.1"}));
  p->ca_pem_ = ca.CertPEM();
  p->tls_ = TRY(MakeServerCtx(cert));
  p->opts_ = std::move(opts);
  p->listener_ = TRY(base::ListenTCP("127.0.0.1:0"));
  std::tie(p->stop_ctx_, p->stop_) = base::WithCancel(base::Context::Background());
  // Started last, because the accept and serving threads read tls_, opts_ and stop_ctx_ without a
  // lock. The raw pointer stays good when the unique_ptr moves, and Stop joins the thread before
  // the object goes.
  p->accept_thread_ = std::jthread([s = p.get()] { s->AcceptLoop(); });
  return p;
}

TLSProxy::~TLSProxy() { Stop(); }

void TLSProxy::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Closing under mu_ keeps each pointer alive, since a serving thread must take mu_ in Untrack
    // before it destroys its connection. The joins below run without the lock because those
    // threads still need it to finish.
    for (base::Conn* c : live_) (void)c->Close();
  }
  stop_();
  if (listener_) (void)listener_->Close();
  if (accept_thread_.joinable()) accept_thread_.join();
  // Only the accept thread adds to threads_, and it has ended.
  for (std::jthread& t : threads_) t.join();
  threads_.clear();
}

std::string TLSProxy::Address() const { return listener_->LocalAddr().address; }
std::string TLSProxy::URL() const { return "https://" + Address(); }

std::vector<std::string> TLSProxy::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void TLSProxy::AcceptLoop() {
  for (;;) {
    auto conn = listener_->Accept(stop_ctx_);
    if (!conn) return;
    std::lock_guard lk(mu_);
    // Checked under the same lock that Stop sets it under, so no thread is added once stopping has
    // begun.
    if (stopped_) return;
    threads_.emplace_back([this, c = std::move(*conn)]() mutable { Serve(std::move(c)); });
  }
}

// Returns false once Stop has begun. Stop would no longer close c, so the caller must drop it
// instead of using it.
bool TLSProxy::Track(base::Conn* c) {
  std::lock_guard lk(mu_);
  if (stopped_) return false;
  live_.push_back(c);
  return true;
}

void TLSProxy::Untrack(base::Conn* c) {
  std::lock_guard lk(mu_);
  std::erase(live_, c);
}

void TLSProxy::Serve(std::unique_ptr<base::Conn> tcp) {
  tls::cryptoutil::SSLPtr ssl(SSL_new(tls_.get()));
  SSL_set_accept_state(ssl.get());
  tls::tlsconn::TLSConn conn(std::move(ssl), std::move(tcp));
  // Listed before the handshake, so Stop can also interrupt a client that connects and sends
  // nothing.
  if (!Track(&conn)) return;
  auto [hctx, cancel] = base::WithTimeout(stop_ctx_, kHandshakeLimit);
  base::Status hs = conn.Handshake(hctx);
  cancel();
  std::string leftover;
  // A failed handshake becomes a failed request, so both cases skip the answer and reach the Close
  // and Untrack below.
  auto req =
      hs ? relaydetail::ReadRequest(conn, leftover) : base::Result<RelayHTTPRequest>(hs.error());
  if (req) {
    {
      std::lock_guard lk(mu_);
      // Recorded before the method and credentials are checked, so refused requests appear in
      // Requests too.
      requests_.push_back(req->target);
    }
    std::string want_auth;
    if (opts_.basic_auth) {
      std::string cred = opts_.basic_auth->first + ":" + opts_.basic_auth->second;
      // User "u" with password "p" gives "Basic dTpw". The header must match this exactly.
      want_auth = "Basic " + base::Base64Encode(base::AsBytes(cred));
    }
    auto answer = [&](std::string_view head) { (void)base::WriteAll(conn, base::AsBytes(head)); };
    if (req->method != "CONNECT") {
      answer("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    } else if (!want_auth.empty() && req->Header("Proxy-Authorization") != want_auth) {
      answer("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    } else {
      Tunnel(conn, req->target, std::move(leftover));
    }
  }
  (void)conn.Close();
  Untrack(&conn);
}

void TLSProxy::Tunnel(base::Conn& client, std::string_view target, std::string leftover) {
  auto hp = base::SplitHostPort(target);
  auto it = hp ? opts_.hosts.find(hp->first) : opts_.hosts.end();
  if (it == opts_.hosts.end()) {
    (void)base::WriteAll(client,
                         base::AsBytes("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"));
    return;
  }
  auto [dctx, cancel] = base::WithTimeout(stop_ctx_, kHandshakeLimit);
  auto upstream = base::DialTCP(dctx, base::JoinHostPort(it->second, hp->second));
  cancel();
  if (!upstream) {
    (void)base::WriteAll(client,
                         base::AsBytes("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"));
    return;
  }
  base::Conn& up = **upstream;
  if (!Track(&up)) return;
  // leftover goes upstream before the copying starts, so whatever ReadRequest left in it precedes
  // the bytes read later.
  if (base::WriteAll(client, base::AsBytes("HTTP/1.1 200 Connection established\r\n\r\n")) &&
      base::WriteAll(up, base::AsBytes(leftover))) {
    // Each direction closes the side it was writing to when it ends, which makes the other
    // direction's read fail. The end of either one therefore ends the whole tunnel.
    std::jthread back([&] {
      Copy(up, client);
      (void)client.Close();
    });
    Copy(client, up);
    (void)up.Close();
    // The thread uses up and client by reference, so it must end before up is unlisted and
    // destroyed.
    back.join();
  }
  Untrack(&up);
}

}  // namespace quarrix::testing
