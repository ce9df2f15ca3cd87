// The records of the outside-AI exchange: the request an outside tool sends,
// the one response it gets, and the records they carry. Every record is read
// with StrictJSON: unknown members refused at every level, member names
// matched ignoring letter case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/codec/codec.h"

namespace quarrix::aiauth {

inline constexpr std::string_view kSchema = "quarrix.cli/v1";

// One device of a grant. Binding is the device's access binding when the
// grant was made; it is emptied in everything shown to the outside tool.
struct Device {
  std::string Subject;
  std::string Instance;
  std::string Name;
  std::string Binding;
  static constexpr bool kJSONFoldCase = true;
  static constexpr auto Fields() {
    using D = Device;
    using base::J;
    return base::FieldList(J("subject", &D::Subject), J("instance", &D::Instance),
                           J("name", &D::Name), J("binding", &D::Binding));
  }
  bool operator==(const Device&) const = default;
};

// The error record of a response. As an error value (AsError) its text is
// Message, and base::As<Error> recovers the record.
struct Error {
  std::string Category;
  std::string Code;
  std::string Message;
  bool Retryable = false;
  static constexpr bool kJSONFoldCase = true;
  static constexpr auto Fields() {
    using E = Error;
    using base::J;
    return base::FieldList(J("category", &E::Category), J("code", &E::Code),
                           J("message", &E::Message), J("retryable", &E::Retryable));
  }
  bool operator==(const Error&) const = default;

  base::Error AsError() const { return base::Error(Message).WithDetail(*this); }
};

// An authorization-category refusal.
inline Error Refusal(std::string code, std::string message) {
  return Error{"authorization", std::move(code), std::move(message), false};
}

// One operation asked for by an outside tool. The member order is the order
// of the digest's bytes.
struct Request {
  base::Bytes Stdin;
  std::string Operation;
  std::string Instance;
  std::vector<std::string> Argv;
  std::string Path;
  std::string Content;
  base::Bytes Data;
  std::string ExpectedSHA256;
  bool Overwrite = false;
  int64_t TimeoutSeconds = 0;
  std::string ApprovalID;

  static constexpr bool kJSONFoldCase = true;
  static constexpr auto Fields() {
    using R = Request;
    using base::J;
    constexpr unsigned o = base::kJSONOmitEmpty;
    return base::FieldList(J("stdin", &R::Stdin, o), J("operation", &R::Operation),
                           J("instance", &R::Instance, o), J("argv", &R::Argv, o),
                           J("path", &R::Path, o), J("content", &R::Content, o),
                           J("data", &R::Data, o), J("expected_sha256", &R::ExpectedSHA256, o),
                           J("overwrite", &R::Overwrite, o),
                           J("timeout_seconds", &R::TimeoutSeconds, o),
                           J("approval_id", &R::ApprovalID, o));
  }
  bool operator==(const Request&) const = default;

  // The shape rules every request passes before anything else looks at it.
  base::Status Validate() const;
  // True for the operations that change a device.
  bool Mutation() const;
  // SHA-256 of the compact JSON of the request without its approval_id, as
  // 64 lowercase hex digits.
  std::string Digest() const;
};

// An owner confirmation of one exact operation.
struct Approval {
  std::string ID;
  std::string GrantID;
  std::string GrantName;
  std::string Instance;
  std::string DeviceName;
  std::string Operation;
  std::vector<std::string> Argv;
  std::string Path;
  std::string ContentPreview;
  std::string ContentSHA256;
  int64_t ContentBytes = 0;
  bool Overwrite = false;
  int64_t TimeoutSeconds = 0;
  std::string Digest;
  std::string ExpiresAt;
  std::string Status;

  static constexpr bool kJSONFoldCase = true;
  static constexpr auto Fields() {
    using A = Approval;
    using base::J;
    constexpr unsigned o = base::kJSONOmitEmpty;
    return base::FieldList(
        J("id", &A::ID), J("grant_id", &A::GrantID), J("grant_name", &A::GrantName),
        J("instance", &A::Instance), J("device_name", &A::DeviceName),
        J("operation", &A::Operation), J("argv", &A::Argv, o), J("path", &A::Path, o),
        J("content_preview", &A::ContentPreview, o), J("content_sha256", &A::ContentSHA256, o),
        J("content_bytes", &A::ContentBytes, o), J("overwrite", &A::Overwrite, o),
        J("timeout_seconds", &A::TimeoutSeconds), J("digest", &A::Digest),
        J("expires_at", &A::ExpiresAt), J("status", &A::Status));
  }
  bool operator==(const Approval&) const = default;
};

// The single reply to every request.
struct Response {
  std::string Schema;
  bool OK = false;
  std::string Operation;
  std::optional<aiauth::Device> Device;
  std::string GrantID;
  std::optional<base::JsonValue> Result;
  std::optional<aiauth::Error> Error;
  std::optional<aiauth::Approval> Approval;

  static constexpr bool kJSONFoldCase = true;
  static constexpr auto Fields() {
    using R = Response;
    using base::J;
    constexpr unsigned o = base::kJSONOmitEmpty;
    return base::FieldList(J("schema", &R::Schema), J("ok", &R::OK),
                           J("operation", &R::Operation), J("device", &R::Device, o),
                           J("grant_id", &R::GrantID, o), J("result", &R::Result, o),
                           J("error", &R::Error, o), J("approval", &R::Approval, o));
  }
};

// The feature's settings (the desktop configuration's ai_authorization).
struct Settings {
  bool Enabled = false;
  int64_t DefaultHours = 0;  // 0 stands for 3

  static constexpr bool kJSONFoldCase = true;
  static constexpr auto Fields() {
    using S = Settings;
    using base::J;
    return base::FieldList(J("enabled", &S::Enabled), J("default_hours", &S::DefaultHours));
  }
  bool operator==(const Settings&) const = default;

  Settings Normalized() const;
  base::Status Validate() const;
};

// The strict reader of every JSON document of the package: the shape check
// of codec::ValidateJSON, then the record's strict decoding.
template <class T>
base::Status StrictJSON(base::ByteView data, T& out) {
  TRY(codec::ValidateJSON(data));
  return base::FromJSON(base::AsString(data), out);
}

}  // namespace quarrix::aiauth
