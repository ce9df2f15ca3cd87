// Public advisories: one search of the public CVE database for a software
// or CVE identifier, turned into one evidence item whose text says plainly
// that nothing about the devices was verified. A lookup never fails: every
// outcome is an evidence item.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/desktop/checks/investigation_records.h"
#include "internal/tls/tlsclient/tlsclient.h"

namespace quarrix::desktop {

// The public CVE database's API host.
inline constexpr std::string_view kPublicAdvisoryHost = "services.nvd.nist.gov";
inline constexpr std::string_view kPublicAdvisoryPath = "/rest/json/cves/2.0";
inline constexpr size_t kPublicAdvisoryBodyLimit = 4194304;

// Where and how lookups go; the defaults are the console's own, tests
// point them at a stand-in.
struct advisoryClient {
  std::string host;                                       // "host[:port]"; empty: the public host
  std::shared_ptr<const tls::tlsclient::RootPool> roots;  // nullptr: the system's
  base::DialFunc dial;                                    // empty: the system's TCP dialing
  base::NowFunc now;                                      // empty: the system clock
  base::Duration timeout = std::chrono::seconds(25);
};

// True when query may be looked up at all: 1 to 48 letters, digits and
// "_.+-", the first a letter or digit.
bool publicAdvisoryQuery(std::string_view query);
// True when text, as it stands, is an upper-case CVE identifier.
bool cveIdentifier(std::string_view text);

// The request URL for query at the time now (query already checked).
std::string publicAdvisoryURL(std::string_view host, std::string_view query, base::WallTime now);

// The summary text of one answer body, or the decoding error.
base::Result<std::string> parsePublicAdvisories(std::string_view body, std::string_view query,
                                                std::string_view url);

FleetEvidence readPublicAdvisory(const base::Context& ctx, std::string_view query,
                                 const advisoryClient& client);

}  // namespace quarrix::desktop
