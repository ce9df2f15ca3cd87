// Stored forms of the audit log: the entry line, the rotation head and the
// verified-prefix checkpoint.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/audit/signing.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/record.h"

namespace quarrix::audit {

// One stored line; the JSON form is the line. The entry hash covers the CBOR
// form of UnsignedEntry (the same table without hash and signature).
struct Entry {
  uint16_t version = 0;
  uint64_t sequence = 0;
  std::string time;
  std::string type;
  std::string session_id;
  std::string request_id;
  std::string actor_subject;
  std::string actor_instance;
  std::string agent_subject;
  std::string agent_instance;
  std::string result;
  std::string reason_code;
  std::string previous_hash;
  std::string public_key;
  std::string hash;
  std::string signature;
  std::string policy_version;
  int64_t bytes = 0;
  std::string authorization_kind;
  std::string authorization_id;
  std::string issuer_subject;
  std::string issuer_instance;
  std::string action;
  std::string resource;

  static constexpr auto Fields() {
    using base::F;
    using base::kOmitEmpty;
    return base::FieldList(
        F(1, "version", &Entry::version), F(2, "sequence", &Entry::sequence),
        F(3, "time", &Entry::time), F(4, "type", &Entry::type),
        F(5, "session_id", &Entry::session_id, kOmitEmpty),
        F(6, "request_id", &Entry::request_id, kOmitEmpty),
        F(7, "actor_subject", &Entry::actor_subject),
        F(8, "actor_instance", &Entry::actor_instance),
        F(9, "agent_subject", &Entry::agent_subject),
        F(10, "agent_instance", &Entry::agent_instance), F(11, "result", &Entry::result),
        F(12, "reason_code", &Entry::reason_code, kOmitEmpty),
        F(13, "previous_hash", &Entry::previous_hash), F(14, "public_key", &Entry::public_key),
        F(15, "hash", &Entry::hash), F(16, "signature", &Entry::signature),
        F(17, "policy_version", &Entry::policy_version, kOmitEmpty),
        F(18, "bytes", &Entry::bytes, kOmitEmpty),
        F(19, "authorization_kind", &Entry::authorization_kind, kOmitEmpty),
        F(20, "authorization_id", &Entry::authorization_id, kOmitEmpty),
        F(21, "issuer_subject", &Entry::issuer_subject, kOmitEmpty),
        F(22, "issuer_instance", &Entry::issuer_instance, kOmitEmpty),
        F(23, "action", &Entry::action, kOmitEmpty),
        F(24, "resource", &Entry::resource, kOmitEmpty));
  }
};

using UnsignedEntry = base::Projection<Entry, &Entry::hash, &Entry::signature>;

// P.rotation.json; the signature is left out of the signed form.
struct RotationHeadFile {
  int version = 0;
  uint64_t segments = 0;
  uint64_t sequence = 0;
  std::string hash;
  std::string signature;

  static constexpr auto Fields() {
    using base::J;
    return base::FieldList(
        J("version", &RotationHeadFile::version), J("segments", &RotationHeadFile::segments),
        J("sequence", &RotationHeadFile::sequence), J("hash", &RotationHeadFile::hash),
        J("signature", &RotationHeadFile::signature, base::kJSONOmitEmpty));
  }
};

// One file's verified prefix in P.verified.json. The byte fields are JSON
// arrays of numbers.
struct PrefixEvidence {
  std::string name;
  int64_t size = 0;
  std::vector<uint16_t> digest;
  uint64_t start_sequence = 0;
  uint64_t end_sequence = 0;
  std::vector<uint16_t> start_previous;
  std::vector<uint16_t> end_previous;

  static constexpr auto Fields() {
    using base::J;
    return base::FieldList(J("name", &PrefixEvidence::name), J("size", &PrefixEvidence::size),
                           J("digest", &PrefixEvidence::digest),
                           J("start_sequence", &PrefixEvidence::start_sequence),
                           J("end_sequence", &PrefixEvidence::end_sequence),
                           J("start_previous", &PrefixEvidence::start_previous),
                           J("end_previous", &PrefixEvidence::end_previous));
  }
};

struct PrefixCheckpointFile {
  int version = 0;
  std::string log;
  std::vector<PrefixEvidence> prefixes;
  std::string signature;

  static constexpr auto Fields() {
    using base::J;
    return base::FieldList(J("version", &PrefixCheckpointFile::version),
                           J("log", &PrefixCheckpointFile::log),
                           J("prefixes", &PrefixCheckpointFile::prefixes),
                           J("signature", &PrefixCheckpointFile::signature, base::kJSONOmitEmpty));
  }
};

// Where the JSON value at the start of text ends (after its closing bracket),
// found without decoding; text.size() when it does not close.
size_t leadingValueEnd(std::string_view text);
bool onlyBlanks(std::string_view text);

// Decodes the object at the start of text into out, strictly; trailing is
// set when anything but blanks follows it.
template <class T>
base::Status decodeLeading(std::string_view text, T& out, bool& trailing) {
  const size_t end = leadingValueEnd(text);
  TRY(base::FromJSON(text.substr(0, end), out));
  trailing = !onlyBlanks(text.substr(end));
  return base::Ok();
}

// SHA-256 of the entry's CBOR form without hash and signature.
base::Result<Digest> entryHash(const Entry& e);
// The 49 bytes an entry signature covers.
base::Bytes entrySignaturePayload(const Digest& hash);

}  // namespace quarrix::audit
