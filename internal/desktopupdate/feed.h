// The signed update feed: where it lives, the hosts update traffic may go
// to, the document and the announcement it carries, and their checks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/error.h"
#include "internal/base/record.h"

namespace quarrix::desktopupdate {

// The update host, the operations service's host and the three hosts of the
// public source-code hosting service (its site and the two that serve
// release downloads and their redirects). Compared exactly, without a port.
inline constexpr std::string_view kUpdateHost = "update.sorvenet.app";
inline constexpr std::string_view kOpsHost = "ops.sorvenet.app";
inline constexpr std::string_view kSourceHost = "sourcehost.example";
inline constexpr std::string_view kSourceDownloadHost = "objects.sourcehost.example";
inline constexpr std::string_view kSourceAssetHost = "release-assets.sourcehost.example";
inline constexpr std::array<std::string_view, 5> kAllowedHosts = {
    kUpdateHost, kOpsHost, kSourceHost, kSourceDownloadHost, kSourceAssetHost};

inline constexpr std::string_view kFeedURL = "https://update.sorvenet.app/updates/macos-beta.json";
inline constexpr size_t kFeedLimit = 65536;
// Decoded payload and manifest of the feed document.
inline constexpr size_t kFeedPartLimit = 16384;
inline constexpr int64_t kMaxKitSize = int64_t{256} << 20;

// What the feed's release manifest must name.
inline constexpr std::string_view kChannelComponent = "quarrix-desktop-update-channel";
inline constexpr std::string_view kChannelGOOS = "darwin";
inline constexpr std::string_view kChannelGOARCH = "universal";
inline constexpr std::string_view kChannelSchema = "sorvenet.desktop-update/v1";

// The feed document: the announcement and its release manifest, both in
// padded standard Base64, and the manifest's signature text.
struct Envelope {
  std::string Payload;
  std::string Manifest;
  std::string Signature;

  static constexpr auto Fields() {
    return base::FieldList(base::J("payload", &Envelope::Payload),
                           base::J("manifest", &Envelope::Manifest),
                           base::J("signature", &Envelope::Signature));
  }
};

// The verified announcement of the newest release.
struct Channel {
  std::string Schema;
  std::string Version;
  uint64_t Sequence = 0;
  std::string KitURL;
  std::string KitSHA256;
  int64_t KitSize = 0;
  std::string AppSHA256;
  std::string CLISHA256;
  std::string NotesURL;

  static constexpr auto Fields() {
    return base::FieldList(
        base::J("schema", &Channel::Schema), base::J("version", &Channel::Version),
        base::J("sequence", &Channel::Sequence), base::J("kit_url", &Channel::KitURL),
        base::J("kit_sha256", &Channel::KitSHA256), base::J("kit_size", &Channel::KitSize),
        base::J("app_sha256", &Channel::AppSHA256), base::J("cli_sha256", &Channel::CLISHA256),
        base::J("notes_url", &Channel::NotesURL));
  }
  friend bool operator==(const Channel&, const Channel&) = default;
};

// The feed document verified against the release key built into the
// console, with a release sequence of at least min_sequence (never below
// the sequence floor).
base::Result<Channel> VerifyChannel(std::string_view document, uint64_t min_sequence);

// Ok for an https URL without user information, query or fragment, on port
// 443 if any, whose host is one of kAllowedHosts.
base::Status AllowedURL(std::string_view url);

// The release trust root: lowercase hexadecimal SHA-256 of the built-in
// release public key file.
std::string EndpointReleaseRootSHA256();

}  // namespace quarrix::desktopupdate
