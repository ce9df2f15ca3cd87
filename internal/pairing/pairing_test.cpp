/*
 * Runs pairings between the console's functions and a test device acting as the agent, then checks
 * that altered, mixed-up, late or oversized input is refused. The suite builds one valid exchange
 * at a fixed time and shares it; the bent-message cases edit their own copies, so they do not
 * affect each other. Run drives request, response, confirmation and receipt in that order and
 * stops short of Complete, which the tests call themselves. One test takes the same steps through
 * files and a stored node state instead.
 */
#include "internal/pairing/pairing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <limits>
#include <memory>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/codec/codec.h"
#include "internal/keystore/file.h"
#include "internal/node/node.h"
#include "internal/pairing/files.h"
#include "internal/pairing/steps.h"
#include "internal/state/test_util.h"
#include "testing/device/pairing.h"

namespace quarrix::pairing {
namespace {

using quarrix::testing::PairingDevice;

struct Admin {
  identity::Bundle bundle;
  identity::Secrets secrets;
};

Admin NewAdmin(std::string_view subject, std::string_view ns = "fleet") {
  auto made = identity::Generate(subject, identity::kRoleAdmin, ns, {}, identity::kZeroTime);
  EXPECT_TRUE(made) << made.error().Message();
  return {std::move(made->first), std::move(made->second)};
}

std::unique_ptr<PairingDevice> NewDevice(std::string_view subject,
                                         base::WallTime at = identity::kZeroTime,
                                         base::Duration validity = {}) {
  auto made = PairingDevice::Generate(subject, "fleet", at, validity);
  EXPECT_TRUE(made) << made.error().Message();
  return std::make_unique<PairingDevice>(std::move(*made));
}

// Success gives an empty string, so comparing the result with a wanted message also fails when the
// call should have been refused but was not.
template <class T>
std::string ErrorOf(const base::Result<T>& r) {
  return r ? "" : r.error().Message();
}

// Changes the content and keeps the length, so a bent field gets past length checks to the digest
// or proof check behind them. A last byte of 0x41 becomes 0x40. The buffer must not be empty.
void Flip(base::Bytes& b) { b.back() ^= 0x01; }

// One complete, valid exchange that the refusal cases bend.
struct Exchange {
  Request request;
  Response response;
  Confirmation confirmation;
  Receipt receipt;
};

// The shared objects are built once for the suite, so a test must copy what it wants to change.
class PairingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Cut to whole seconds so that now_ matches the CreatedAtUnix that NewRequest takes from it,
    // and offsets of 899 and 900 seconds fall exactly on the two sides of expiry.
    now_ = base::FromUnix(base::UnixSeconds(base::WallClock::now()));
    admin_ = new Admin(NewAdmin("console"));
    device_ = NewDevice("edge-1").release();
    ex_ = new Exchange(Run(*device_, now_));

    // A second, valid answer to the same request.
    auto again = device_->Respond(codec::Marshal(ex_->request).value(), now_);
    ASSERT_TRUE(again) << again.error().Message();
    second_response_ = new Response(DecodeMessage<Response>(*again).value());

    // Another agent's valid answer to a request made for it.
    auto other = NewDevice("edge-2");
    other_response_ = new Response(Run(*other, now_).response);
  }
  // If an ASSERT ended the setup early, the pointers it never reached are still null, and deleting
  // null does nothing.
  static void TearDownTestSuite() {
    delete admin_;
    delete device_;
    delete ex_;
    delete second_response_;
    delete other_response_;
  }

  // Messages to and from the device travel as encoded bytes, so the codec and strict decoding are
  // part of each exchange. The checks are EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  static Exchange Run(PairingDevice& device, base::WallTime at) {
    Exchange ex;
    auto req = NewRequest(at, admin_->bundle, admin_->secrets, device.Agent());
    EXPECT_TRUE(req) << req.error().Message();
    ex.request = *req;
    auto resp = device.Respond(codec::Marshal(ex.request).value(), at);
    EXPECT_TRUE(resp) << resp.error().Message();
    ex.response = DecodeMessage<Response>(*resp).value();
    auto confirmed = Confirm(at, ex.request, ex.response, admin_->secrets);
    EXPECT_TRUE(confirmed) << confirmed.error().Message();
    ex.confirmation = confirmed->confirmation;
    auto receipt = device.Acknowledge(codec::Marshal(ex.confirmation).value());
    EXPECT_TRUE(receipt) << receipt.error().Message();
    ex.receipt = DecodeMessage<Receipt>(*receipt).value();
    return ex;
  }

  static base::WallTime now_;
  static Admin* admin_;
  static PairingDevice* device_;
  static Exchange* ex_;
  static Response* second_response_;
  static Response* other_response_;
};
base::WallTime PairingTest::now_;
Admin* PairingTest::admin_;
PairingDevice* PairingTest::device_;
Exchange* PairingTest::ex_;
Response* PairingTest::second_response_;
Response* PairingTest::other_response_;

// Pins the digest of a single part to a fixed value. An exchange can still succeed after a change
// to transcript that signer and verifier share, but messages signed before the change would stop
// verifying.
TEST(TranscriptTest, KnownAnswer) {
  const identity::Digest d = transcript({base::AsBytes("abc")});
  EXPECT_EQ(base::HexEncode(d), "904165b5b88fe1a4c8011b5b77f2c83dec037df2bcd2243f0f4d47b924d37e31");
}

// The whole exchange through the four files, with the records stored in a
// real node state as the device client stores them.
TEST_F(PairingTest, FourFilePairingWithTestDevice) {
  state::testing::TempDir dir;
  const std::string state_path = dir.Path() + "/admin/state.json";
  const std::string key_dir = dir.Path() + "/admin/keys";
  auto local = node::Init(state_path, std::make_unique<keystore::FileStore>(key_dir), "console",
                          "admin", "fleet", {}, identity::kZeroTime);
  ASSERT_TRUE(local) << local.error().Message();

  auto device = NewDevice("edge-files");
  // Diagnostic is off and the roots are unsorted, with /a twice. A record that copied this grant
  // unchanged would fail the permission checks at the end.
  device->Options().grant.Diagnostic = false;
  device->Options().grant.FileRoots = {"/b", "/a", "/a"};
  device->Options().grant.TCPTargets = {"127.0.0.1:22"};

  const std::string request_file = dir.Path() + "/exchange/request.cbor";
  const std::string response_file = dir.Path() + "/exchange/response.cbor";
  const std::string confirmation_file = dir.Path() + "/exchange/confirmation.cbor";
  const std::string receipt_file = dir.Path() + "/exchange/receipt.cbor";

  auto request = NewRequest(now_, local->Data.Local, local->Secrets, device->Agent());
  ASSERT_TRUE(request) << request.error().Message();
  EXPECT_EQ(request->Version, 1);
  EXPECT_EQ(request->ExpiresAtUnix - request->CreatedAtUnix, 900);
  EXPECT_EQ(request->CreatedAtUnix, base::UnixSeconds(now_));
  EXPECT_EQ(request->Nonce.size(), 32u);
  EXPECT_EQ(request->PairingID.size(), 32u);
  // The 32 characters are hex for 16 bytes. Decoding and encoding again returns the same text only
  // if the ID is well formed and in lower case, the form HexEncode produces.
  EXPECT_EQ(base::HexEncode(base::HexDecode(request->PairingID).value()), request->PairingID);
  ASSERT_TRUE(WriteMessageFile(request_file, *request));
  struct stat st;
  ASSERT_EQ(::stat(request_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(device->RespondFile(request_file, response_file, now_));
  auto response = ReadMessageFile<Response>(response_file);
  ASSERT_TRUE(response) << response.error().Message();
  auto confirmed = Confirm(now_, *request, *response, local->Secrets);
  ASSERT_TRUE(confirmed) << confirmed.error().Message();
  EXPECT_EQ(confirmed->record.Status, "pending");
  // Stored before the confirmation is written, so the console remembers the pairing while it waits
  // for the receipt.
  ASSERT_TRUE(local->PutPairing(confirmed->record));
  ASSERT_TRUE(WriteMessageFile(confirmation_file, confirmed->confirmation));

  auto status = device->AcknowledgeFile(confirmation_file, receipt_file);
  ASSERT_TRUE(status) << status.error().Message();
  // ASSERT rather than EXPECT, as the next line dereferences the optional.
  ASSERT_TRUE(device->PairedAdmin().has_value());
  EXPECT_EQ(*device->PairedAdmin(), local->Data.Local);

  auto receipt = ReadMessageFile<Receipt>(receipt_file);
  ASSERT_TRUE(receipt) << receipt.error().Message();
  // Read back from disk, so Complete hashes a re-encoding of the decoded confirmation; it matches
  // the receipt only if that gives the same bytes the receipt's digest was made from.
  auto confirmation = ReadMessageFile<Confirmation>(confirmation_file);
  ASSERT_TRUE(confirmation) << confirmation.error().Message();
  auto record = Complete(now_, *request, *response, *confirmation, *receipt);
  ASSERT_TRUE(record) << record.error().Message();
  ASSERT_TRUE(local->PutPairing(*record));

  // A second node loaded from the same paths shows that the paired record was stored, which
  // looking at local alone could not prove.
  auto reloaded = node::Load(state_path, std::make_unique<keystore::FileStore>(key_dir));
  ASSERT_TRUE(reloaded) << reloaded.error().Message();
  auto paired = reloaded->PairedPeer("agent");
  ASSERT_TRUE(paired) << paired.error().Message();
  EXPECT_EQ(paired->Status, "paired");
  EXPECT_EQ(paired->Peer, device->Agent());
  const identity::Digest agent_digest = device->Agent().Digest().value();
  EXPECT_EQ(paired->PeerBundleDigest, base::Bytes(agent_digest.begin(), agent_digest.end()));
  EXPECT_EQ(paired->PairingID, request->PairingID);
  EXPECT_EQ(paired->MinimumProfile, "quarrix-v1-x25519mlkem768-ed25519");
  EXPECT_EQ(paired->UpdatedAtUnix, base::UnixSeconds(now_));
  EXPECT_TRUE(paired->AuthorizationKind.empty());
  // Diagnostic is forced on and the lists normalised.
  EXPECT_TRUE(paired->Permissions.Diagnostic);
  EXPECT_TRUE(paired->Permissions.Shell);
  EXPECT_EQ(paired->Permissions.FileRoots, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(paired->Permissions.TCPTargets, (std::vector<std::string>{"127.0.0.1:22"}));
}

TEST_F(PairingTest, NewRequestNeedsAdminAndAgentOfOneNamespace) {
  const Admin stranger = NewAdmin("stranger", "elsewhere");
  const identity::Bundle& agent = device_->Agent();
  // One message covers three refusals: an agent acting as admin, an admin as the target, and
  // namespace elsewhere against fleet. These checks precede signing, so the mismatched secrets in
  // the first call do not matter.
  const std::string want = "pairing requires an admin and agent in the same namespace";
  EXPECT_EQ(ErrorOf(NewRequest(now_, agent, admin_->secrets, agent)), want);
  EXPECT_EQ(ErrorOf(NewRequest(now_, admin_->bundle, admin_->secrets, admin_->bundle)), want);
  EXPECT_EQ(ErrorOf(NewRequest(now_, stranger.bundle, stranger.secrets, agent)), want);
}

// Usable from 60 seconds before creation until expiry, exclusive.
TEST_F(PairingTest, RequestWindow) {
  // The accepted cases keep the signed times, created and created + 900, so the proof still holds.
  // Cases with altered times would fail the proof too; expecting the validity message shows that
  // the window is judged first.
  const Request& req = ex_->request;
  const int64_t created = req.CreatedAtUnix;
  // Times at the ends of int64_t make plain arithmetic overflow: kMax - (kMin + 5) and kMin - 60
  // both lie outside the range. The cases built from them must still end in an ordinary refusal.
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    // The moment of checking, in Unix seconds. The 901 s case uses created + 10, well inside the
    // window, so that only the window's length is wrong.
    int64_t at;
    int64_t created;
    int64_t expires;
    bool ok;
  } cases[] = {
      {"60 s early", created - 60, created, created + 900, true},
      {"61 s early", created - 61, created, created + 900, false},
      {"last second", created + 899, created, created + 900, true},
      {"at expiry", created + 900, created, created + 900, false},
      {"901 s window", created + 10, created, created + 901, false},
      {"window across the whole range", created, kMin + 5, kMax, false},
      {"created at the far past", created, kMin, created + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = req;
    r.CreatedAtUnix = c.created;
    r.ExpiresAtUnix = c.expires;
    auto got = verifyRequest(base::FromUnix(c.at), r, device_->Agent());
    if (c.ok) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      EXPECT_EQ(ErrorOf(got), "pairing request expired or has invalid validity");
    }
  }
}

TEST_F(PairingTest, CompleteAfterExpiryFails) {
  const Exchange& ex = *ex_;
  // The two calls differ only in time. Complete checks the request window again, so a valid
  // receipt is no use once the 900 seconds have passed.
  EXPECT_TRUE(Complete(now_ + std::chrono::seconds(899), ex.request, ex.response, ex.confirmation,
                       ex.receipt));
  EXPECT_EQ(ErrorOf(Complete(now_ + std::chrono::seconds(900), ex.request, ex.response,
                             ex.confirmation, ex.receipt)),
            "pairing request expired or has invalid validity");
}

// Every check of Confirm and Complete, each bending one message of a valid
// exchange.
TEST_F(PairingTest, RefusesBentMessages) {
  struct Case {
    const char* name;
    std::function<void(Exchange&)> bend;
    std::string want;
  };
  const std::string kProofEd = "invalid Ed25519 proof";
  // The wanted messages also pin the order of checks. Adding 1 to CreatedAtUnix leaves the request
  // one second early with an 899-second window, which passes the time check, so the proof is what
  // fails. other_response_ comes from edge-2 and fails on ExpectedAgentDigest, while
  // second_response_ passes the response checks and fails against the confirmation's
  // ResponseDigest. Bending Signatures[0] gives the Ed25519 error and Signatures[1] the ML-DSA-65
  // one, so one good signature does not make up for a bad one.
  const Case cases[] = {
      // Request.
      {"request version", [](Exchange& e) { e.request.Version = 2; }, "invalid pairing request"},
      {"short nonce", [](Exchange& e) { e.request.Nonce.pop_back(); }, "invalid pairing request"},
      {"no pairing id", [](Exchange& e) { e.request.PairingID.clear(); },
       "invalid pairing request"},
      {"admin role", [](Exchange& e) { e.request.Admin.Role = "agent"; },
       "invalid pairing request"},
      {"admin namespace", [](Exchange& e) { e.request.Admin.Namespace = "other"; },
       "pairing namespace mismatch"},
      {"expected agent", [](Exchange& e) { Flip(e.request.ExpectedAgentDigest); },
       "pairing request targets another agent"},
      {"short expected agent", [](Exchange& e) { e.request.ExpectedAgentDigest.pop_back(); },
       "pairing request targets another agent"},
      {"signed pairing id", [](Exchange& e) { e.request.PairingID.back() ^= 1; },
       "verify admin request: " + kProofEd},
      {"signed nonce", [](Exchange& e) { Flip(e.request.Nonce); },
       "verify admin request: " + kProofEd},
      {"signed creation time", [](Exchange& e) { e.request.CreatedAtUnix += 1; },
       "verify admin request: " + kProofEd},
      {"request proof context",
       [](Exchange& e) { e.request.Proof.Context = "quarrix/pairing/confirmation/v1"; },
       "verify admin request: proof does not satisfy dual-required policy"},
      {"oversized unsigned request",
       [](Exchange& e) { e.request.PairingID = std::string(33000, 'a'); },
       "verify admin request: invalid proof context or message length"},
      // Response.
      {"response version", [](Exchange& e) { e.response.Version = 2; }, "invalid pairing response"},
      {"profile", [](Exchange& e) { e.response.Profile.back() = '8'; }, "invalid pairing response"},
      {"agent nonce", [](Exchange& e) { e.response.AgentNonce.push_back(0); },
       "invalid pairing response"},
      {"request digest", [](Exchange& e) { Flip(e.response.RequestDigest); },
       "invalid pairing response"},
      {"signed permissions", [](Exchange& e) { e.response.Permissions.Shell ^= true; },
       "verify agent response: " + kProofEd},
      {"signed granted roots", [](Exchange& e) { e.response.Permissions.FileRoots = {"/"}; },
       "verify agent response: " + kProofEd},
      {"signed agent nonce", [](Exchange& e) { Flip(e.response.AgentNonce); },
       "verify agent response: " + kProofEd},
      {"response proof", [](Exchange& e) { Flip(e.response.Proof.Signatures[1].Bytes); },
       "verify agent response: invalid ML-DSA-65 proof"},
      {"another agent answers", [](Exchange& e) { e.response = *other_response_; },
       "pairing request targets another agent"},
      {"a second valid response", [](Exchange& e) { e.response = *second_response_; },
       "pairing confirmation does not match response"},
      // Confirmation.
      {"confirmation version", [](Exchange& e) { e.confirmation.Version = 0; },
       "pairing confirmation does not match response"},
      {"response digest", [](Exchange& e) { Flip(e.confirmation.ResponseDigest); },
       "pairing confirmation does not match response"},
      {"confirmation proof", [](Exchange& e) { Flip(e.confirmation.Proof.Signatures[0].Bytes); },
       "verify admin confirmation: " + kProofEd},
      // Receipt.
      {"receipt version", [](Exchange& e) { e.receipt.Version = 2; },
       "pairing receipt does not match confirmation"},
      {"confirmation digest", [](Exchange& e) { Flip(e.receipt.ConfirmationDigest); },
       "pairing receipt does not match confirmation"},
      {"receipt proof", [](Exchange& e) { Flip(e.receipt.Proof.Signatures[1].Bytes); },
       "verify agent receipt: invalid ML-DSA-65 proof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy each time, or one case's damage would carry into the next.
    Exchange ex = *ex_;
    c.bend(ex);
    EXPECT_EQ(ErrorOf(Complete(now_, ex.request, ex.response, ex.confirmation, ex.receipt)),
              c.want);
  }
}

TEST_F(PairingTest, ReceiptOverTheWrongTranscript) {
  auto device = NewDevice("edge-3");
  // Run still succeeds, since it does not call Complete. The receipt's version and confirmation
  // digest are right, or the error would say it does not match the confirmation; only the
  // transcript under its proof differs.
  device->Options().receipt_over_request_digest = true;
  const Exchange ex = Run(*device, now_);
  EXPECT_EQ(ErrorOf(Complete(now_, ex.request, ex.response, ex.confirmation, ex.receipt)),
            "verify agent receipt: invalid Ed25519 proof");
}

TEST_F(PairingTest, ConfirmWithAnotherConsolesSecrets) {
  const Admin other = NewAdmin("other-console");
  // Both messages are valid and verifyExchange is not given the secrets, so the refusal comes from
  // SignProof, which is passed request.Admin beside them.
  auto got = Confirm(now_, ex_->request, ex_->response, other.secrets);
  EXPECT_EQ(ErrorOf(got), "secret certificate does not match identity bundle");
}

// The agent's bundle is checked at the real time, not the step's.
TEST_F(PairingTest, AgentExpiredNowThoughValidAtStepTime) {
  // The agent's 24 hours began 240 hours ago and ended 216 hours before the test. The request is
  // still inside its window at this time, so the expired bundle is what causes the refusal.
  const base::WallTime then = now_ - std::chrono::hours(240);
  auto device = NewDevice("edge-old", then, std::chrono::hours(24));
  auto req = NewRequest(then, admin_->bundle, admin_->secrets, device->Agent());
  ASSERT_TRUE(req) << req.error().Message();
  auto resp = device->Respond(codec::Marshal(*req).value(), then);
  ASSERT_TRUE(resp) << resp.error().Message();
  auto got = Confirm(then, *req, DecodeMessage<Response>(*resp).value(), admin_->secrets);
  EXPECT_EQ(ErrorOf(got), "identity bundle is outside its validity interval");
}

TEST_F(PairingTest, MessageFilesAreStrict) {
  state::testing::TempDir dir;
  const base::Bytes good = codec::Marshal(ex_->receipt).value();
  struct Case {
    const char* name;
    base::Bytes content;
    bool ok;
  } cases[] = {
      {"receipt", good, true},
      {"trailing byte",
       [&] {
         auto b = good;
         b.push_back(0);
         return b;
       }(),
       false},
      {"empty", {}, false},
      {"over 64 KiB", base::Bytes(codec::kMaxDocumentSize + 1, 0xa0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path() + "/receipt.cbor";
    // Mode 0644 shows that a file readable by others is still accepted. Each case replaces the
    // file the last one left at this path.
    ASSERT_TRUE(base::WriteFileAtomic(path, c.content, {.mode = 0644}));
    auto got = ReadMessageFile<Receipt>(path);
    EXPECT_EQ(got.has_value(), c.ok) << ErrorOf(got);
    if (c.ok) {
      EXPECT_EQ(*got, ex_->receipt);
    }
  }
}

}  // namespace
}  // namespace quarrix::pairing
