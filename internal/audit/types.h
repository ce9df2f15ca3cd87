// The audit records that callers see: the Event they record, the Record a
// read returns, and the Query and Page of the audit page.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/record.h"

namespace quarrix::audit {

// The results an entry may carry, and a query may filter on.
inline constexpr std::array<std::string_view, 6> kResults = {"started", "completed", "exited",
                                                             "failed",  "denied",    "canceled"};

// What a caller records; each field goes unchanged into the entry field of
// the same name.
struct Event {
  // An Event has no Sequence, Time or Hash, so a caller has no way to supply the values a Record
  // shows for them.
  std::string Type;
  std::string SessionID;
  std::string RequestID;
  std::string ActorSubject;
  std::string ActorInstance;
  std::string AgentSubject;
  std::string AgentInstance;
  // A plain string: nothing in this type holds it to kResults.
  std::string Result;
  std::string ReasonCode;
  std::string PolicyVersion;
  std::string AuthorizationKind;
  std::string AuthorizationID;
  std::string IssuerSubject;
  std::string IssuerInstance;
  int64_t Bytes = 0;
  std::string Action;
  std::string Resource;
};

// One verified entry as shown.
struct Record {
  uint64_t Sequence = 0;
  std::string Time;
  std::string Type;
  std::string SessionID;
  std::string RequestID;
  std::string ActorSubject;
  std::string ActorInstance;
  std::string AgentSubject;
  std::string AgentInstance;
  std::string Result;
  std::string ReasonCode;
  std::string PolicyVersion;
  std::string AuthorizationKind;
  std::string AuthorizationID;
  std::string IssuerSubject;
  std::string IssuerInstance;
  int64_t Bytes = 0;
  std::string Hash;
  std::string Action;
  std::string Resource;

  // Compares all members, Sequence and Hash included, so two entries for the same event still
  // differ if their place in the log does.
  bool operator==(const Record&) const = default;

  // Ties each JSON key to its member. A new member must be listed here as well, or the JSON will
  // not carry it. Keys without kJSONOmitEmpty appear even when empty, so a reader can count on
  // sequence, time, type, the actor and agent fields, result and hash.
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    return base::FieldList(
        J("sequence", &Record::Sequence), J("time", &Record::Time), J("type", &Record::Type),
        J("session_id", &Record::SessionID, kJSONOmitEmpty),
        J("request_id", &Record::RequestID, kJSONOmitEmpty),
        J("actor_subject", &Record::ActorSubject), J("actor_instance", &Record::ActorInstance),
        J("agent_subject", &Record::AgentSubject), J("agent_instance", &Record::AgentInstance),
        J("result", &Record::Result), J("reason_code", &Record::ReasonCode, kJSONOmitEmpty),
        J("policy_version", &Record::PolicyVersion, kJSONOmitEmpty),
        J("authorization_kind", &Record::AuthorizationKind, kJSONOmitEmpty),
        J("authorization_id", &Record::AuthorizationID, kJSONOmitEmpty),
        J("issuer_subject", &Record::IssuerSubject, kJSONOmitEmpty),
        J("issuer_instance", &Record::IssuerInstance, kJSONOmitEmpty),
        J("bytes", &Record::Bytes, kJSONOmitEmpty), J("hash", &Record::Hash),
        J("action", &Record::Action, kJSONOmitEmpty),
        J("resource", &Record::Resource, kJSONOmitEmpty));
  }
};

// The filter of one page request.
struct Query {
  std::string AgentInstance;
  // A flag of its own, because an empty AgentInstance is left out of the JSON and reads the same
  // as no filter on it.
  bool Unassigned = false;
  std::string Result;
  std::string Since;
  std::string Until;
  // Zero is left out of the JSON and so stands for "not given", as it does for SnapshotSequence.
  uint64_t BeforeSequence = 0;
  uint64_t SnapshotSequence = 0;
  int Limit = 0;

  // Limit alone lacks the omit flag, so a default Query is written as {"limit":0}.
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    return base::FieldList(J("agent_instance", &Query::AgentInstance, kJSONOmitEmpty),
                           J("unassigned", &Query::Unassigned, kJSONOmitEmpty),
                           J("result", &Query::Result, kJSONOmitEmpty),
                           J("since", &Query::Since, kJSONOmitEmpty),
                           J("until", &Query::Until, kJSONOmitEmpty),
                           J("before_sequence", &Query::BeforeSequence, kJSONOmitEmpty),
                           J("snapshot_sequence", &Query::SnapshotSequence, kJSONOmitEmpty),
                           J("limit", &Query::Limit));
  }
};

// One page of results.
struct Page {
  // Engaged even when empty: the page shows [] rather than null.
  std::optional<std::vector<Record>> Records = std::vector<Record>{};
  int Total = 0;
  bool HasMore = false;
  // Left out of the JSON at zero, so a reader sees next_before only when it holds a value.
  uint64_t NextBefore = 0;
  // Written even at zero, unlike the Query field of the same name.
  uint64_t SnapshotSequence = 0;

  // A default Page is written as {"records":[],"total":0,"has_more":false,"snapshot_sequence":0},
  // so an empty result has the same shape as a full one, less next_before.
  static constexpr auto Fields() {
    using base::J;
    return base::FieldList(J("records", &Page::Records), J("total", &Page::Total),
                           J("has_more", &Page::HasMore),
                           J("next_before", &Page::NextBefore, base::kJSONOmitEmpty),
                           J("snapshot_sequence", &Page::SnapshotSequence));
  }
};

}  // namespace quarrix::audit
