/*
 * Looks up one keyword or CVE identifier in the NVD's REST API and condenses the answer into a
 * JSON summary inside one evidence item. readPublicAdvisory drives this: it checks the query,
 * builds the URL, sends one GET over TLS and hands the body of a 200 answer to
 * parsePublicAdvisories. The nvd structs name the parts of the answer that are decoded, the
 * advisory structs the summary that is written. Failures on the way come back as an item with OK
 * false and a short text.
 */
#include "internal/desktop/investigations/advisories.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/scope.h"
#include "internal/desktop/core.h"
#include "internal/desktop/investigations/internal.h"
#include "internal/desktop/investigations/records.h"
#include "internal/transport/httpclient/httpclient.h"
#include "internal/transport/httpproxy/url.h"

namespace quarrix::desktop {
namespace {

using investigation::lower;
using investigation::upper;

// The 119 days and 10 matches repeat the window and page size in publicAdvisoryURL and kItemsKept;
// change them together, or the summary misstates its own coverage.
constexpr std::string_view kLimitNote =
    "Keyword search covers only the last 119 days and at most 10 matches, not a complete "
    "vulnerability inventory. Candidates require exact runtime, configuration and vendor "
    "backport checks. Empty results do not prove safe.";
// Replaces the whole expression, since a cut one would be broken JSON and could lose conditions
// that decide whether a version is affected.
constexpr std::string_view kTooLarge =
    "[applicability expression omitted: too large; cannot infer affected status]";
constexpr size_t kItemsKept = 10;
constexpr size_t kReferencesKept = 4;
constexpr size_t kDescriptionLimit = 1800;
constexpr size_t kApplicabilityLimit = 6000;

// The members of the database's answer that are read.
struct nvdDescription {
  // Lets the database send members that Fields() does not list; the other nvd structs do the same.
  static constexpr bool kJSONAllowUnknown = true;
  std::string Lang;
  std::string Value;
  static constexpr auto Fields() {
    return base::FieldList(base::J("lang", &nvdDescription::Lang),
                           base::J("value", &nvdDescription::Value));
  }
};
struct nvdReference {
  static constexpr bool kJSONAllowUnknown = true;
  std::string URL;
  static constexpr auto Fields() { return base::FieldList(base::J("url", &nvdReference::URL)); }
};
struct nvdCVE {
  static constexpr bool kJSONAllowUnknown = true;
  std::string ID;
  std::string Published;
  std::string LastModified;
  std::vector<nvdDescription> Descriptions;
  std::vector<nvdReference> References;
  // Kept as raw JSON, so the expression can be measured and copied without modelling its
  // structure.
  base::JsonRaw Configurations;
  static constexpr auto Fields() {
    using base::J;
    using C = nvdCVE;
    return base::FieldList(J("id", &C::ID), J("published", &C::Published),
                           J("lastModified", &C::LastModified),
                           J("descriptions", &C::Descriptions), J("references", &C::References),
                           J("configurations", &C::Configurations));
  }
};
struct nvdVulnerability {
  static constexpr bool kJSONAllowUnknown = true;
  nvdCVE CVE;
  static constexpr auto Fields() { return base::FieldList(base::J("cve", &nvdVulnerability::CVE)); }
};
struct nvdAnswer {
  static constexpr bool kJSONAllowUnknown = true;
  int64_t TotalResults = 0;
  std::vector<nvdVulnerability> Vulnerabilities;
  static constexpr auto Fields() {
    return base::FieldList(base::J("totalResults", &nvdAnswer::TotalResults),
                           base::J("vulnerabilities", &nvdAnswer::Vulnerabilities));
  }
};

// The summary, members in ascending order of their names.
struct advisoryItem {
  std::string Applicability;
  std::string Description;
  std::string ID;
  std::string Modified;
  std::string Published;
  std::optional<std::vector<std::string>> References;
  static constexpr auto Fields() {
    using base::J;
    using A = advisoryItem;
    return base::FieldList(J("applicability", &A::Applicability),
                           J("description", &A::Description), J("id", &A::ID),
                           J("modified", &A::Modified), J("published", &A::Published),
                           J("references", &A::References));
  }
};
struct advisorySummary {
  // Nothing here sets this to true: a match in the database says nothing about a particular host.
  bool HostAffectedVerified = false;
  std::optional<std::vector<advisoryItem>> Items;
  std::string LimitNote;
  std::string Query;
  int64_t Returned = 0;
  std::string Source;
  int64_t TotalMatches = 0;
  static constexpr auto Fields() {
    using base::J;
    using S = advisorySummary;
    return base::FieldList(J("host_affected_verified", &S::HostAffectedVerified),
                           J("items", &S::Items), J("limit_note", &S::LimitNote),
                           J("query", &S::Query), J("returned", &S::Returned),
                           J("source", &S::Source), J("total_matches", &S::TotalMatches));
  }
};

// Plain ASCII ranges, independent of the locale; bytes from 0x80 up are neither digit nor letter.
bool digit(char c) { return c >= '0' && c <= '9'; }
bool alnum(char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Form encoding: unreserved bytes stay, a blank is "+", the rest %XX.
std::string formEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // The unsigned value keeps both hex indexes within 0 to 15; a negative char would index before
    // the table. A plus sign, 0x2B, becomes "%2B".
    const auto c = static_cast<unsigned char>(ch);
    if (alnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// YYYY-MM-DDTHH:MM:SS.mmm in UTC, no zone.
std::string nvdDate(base::WallTime t) {
  // Flooring drops anything finer than a millisecond, so the subseconds below always fit the three
  // digits of the format.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(ms);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{ms - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return buf;
}

// A reference that does not parse, has another scheme or lacks a host is left out of the summary.
bool httpsReference(const std::string& url) {
  auto parsed = transport::httpproxy::ParseURL(url);
  return parsed && parsed->scheme == "https" && !parsed->hostname.empty();
}

}  // namespace

bool publicAdvisoryQuery(std::string_view q) {
  // The empty check comes first because q[0] is read in the same condition.
  if (q.empty() || q.size() > 48 || !alnum(q[0])) return false;
  for (char c : q) {
    // Blanks, slashes and separators such as "&" are refused here, before formEncode sees the
    // text: "c++" passes, "open ssl" and "a/b" do not.
    if (!alnum(c) && c != '_' && c != '.' && c != '+' && c != '-') return false;
  }
  return true;
}

bool cveIdentifier(std::string_view s) {
  // Thirteen is the shortest form: "CVE-", four year digits, a dash and four more digits, as in
  // "CVE-2024-3094". The length check also makes the fixed indexes below valid, and longer numbers
  // pass. "CVE-24-3094" has 11 characters and fails.
  if (!s.starts_with("CVE-") || s.size() < 13) return false;
  for (size_t i = 4; i < 8; i++) {
    if (!digit(s[i])) return false;
  }
  if (s[8] != '-') return false;
  for (size_t i = 9; i < s.size(); i++) {
    if (!digit(s[i])) return false;
  }
  return true;
}

std::string publicAdvisoryURL(std::string_view host, std::string_view query, base::WallTime now) {
  std::string params;
  // Upper-casing serves the identifier test only: "cve-2024-3094" becomes an exact cveId lookup,
  // while a keyword is sent in the caller's spelling.
  const std::string id = upper(query);
  if (cveIdentifier(id)) {
    params = "cveId=" + formEncode(id);
  } else {
    // An exact lookup has no date window, a keyword search does. With now at 2026-03-10 the window
    // starts on 2025-11-11, 119 days earlier, which stays within the 120 days the NVD accepts for
    // a range.
    params = "keywordSearch=" + formEncode(query) + "&pubEndDate=" + formEncode(nvdDate(now)) +
             "&pubStartDate=" + formEncode(nvdDate(now - std::chrono::days(119)));
  }
  params += "&resultsPerPage=10";
  return "https://" + std::string(host) + std::string(kPublicAdvisoryPath) + "?" + params;
}

base::Result<std::string> parsePublicAdvisories(std::string_view body, std::string_view query,
                                                std::string_view url) {
  nvdAnswer answer;
  TRY(base::FromJSON(body, answer));
  advisorySummary summary;
  // Engaged at once, so an answer without usable advisories is written as an empty list.
  summary.Items.emplace();
  for (const nvdVulnerability& v : answer.Vulnerabilities) {
    // The page size in the request is only a wish; an answer with 25 entries still ends at ten.
    // The check counts kept items, so an entry skipped below makes room for a later one.
    if (summary.Items->size() == kItemsKept) break;
    const nvdCVE& cve = v.CVE;
    if (!cveIdentifier(cve.ID)) continue;
    advisoryItem item{.ID = cve.ID, .Modified = cve.LastModified, .Published = cve.Published};
    const std::string& raw = cve.Configurations.Text();
    // An expression of exactly 6000 bytes is kept, one of 6001 is replaced.
    item.Applicability = raw.size() <= kApplicabilityLimit ? raw : std::string(kTooLarge);
    for (const nvdDescription& d : cve.Descriptions) {
      // The match is exact, so "en-US" does not count, and without an "en" entry the description
      // stays empty. The first match wins.
      if (d.Lang == "en") {
        item.Description = investigationText(d.Value, kDescriptionLimit);
        break;
      }
    }
    item.References.emplace();
    for (const nvdReference& r : cve.References) {
      // Only accepted links count towards the four; an http link takes no place.
      if (item.References->size() == kReferencesKept) break;
      if (httpsReference(r.URL)) item.References->push_back(r.URL);
    }
    summary.Items->push_back(std::move(item));
  }
  summary.LimitNote = std::string(kLimitNote);
  summary.Query = std::string(query);
  // Returned counts what was kept, TotalMatches is the database's own figure; they may differ, as
  // with 3 items out of a reported 4711.
  summary.Returned = static_cast<int64_t>(summary.Items->size());
  summary.Source = std::string(url);
  summary.TotalMatches = answer.TotalResults;
  return base::ToJSON(summary);
}

FleetEvidence readPublicAdvisory(const base::Context& parent, std::string_view query,
                                 const advisoryClient& client) {
  // Read once, so CheckedAt and the end of the search window name the same moment.
  const base::WallTime start = client.now ? client.now() : base::WallClock::now();
  FleetEvidence ev{.Kind = "advisory",
                   .Query = std::string(query),
                   .CheckedAt = base::FormatRFC3339(start)};
  // Returns a copy of ev with the fields set so far, so a failed item still carries its kind,
  // query and time.
  auto fail = [&](std::string text) {
    ev.OK = false;
    ev.Text = std::move(text);
    return ev;
  };
  // Drawn before the query check, so that a rejected query also gets an item with an ID.
  auto id = secureDesktopID();
  if (!id) return fail("NVD request unavailable");
  ev.ID = std::move(*id);
  if (!publicAdvisoryQuery(query)) return fail("Public advisory query rejected");

  const std::string host = client.host.empty() ? std::string(kPublicAdvisoryHost) : client.host;
  const std::string url = publicAdvisoryURL(host, query, start);
  auto parsed = transport::httpproxy::ParseURL(url);
  if (!parsed || parsed->hostname.empty()) return fail("NVD request unavailable");
  // One deadline spans the connection, the request and the reading of the body; it is not renewed
  // between the steps.
  auto [ctx, cancel] = base::WithTimeout(parent, client.timeout);
  base::ScopeExit release([&] { cancel(); });

  transport::httpclient::ConnectOptions opts{.Dial = client.dial};
  // The TLS name is the bare host; the port belongs only in the dial address and the Host header.
  opts.TLS = tls::tlsclient::Options{.server_name = parsed->hostname, .roots = client.roots};
  const std::string address =
      base::JoinHostPort(parsed->hostname, parsed->port.empty() ? "443" : parsed->port);
  const std::string unavailable = "NVD lookup unavailable; vulnerability state remains unknown";
  auto conn = transport::httpclient::Connect(ctx, "https", address, opts);
  if (!conn) return fail(unavailable);
  // Declared after release, so it runs first on return: the connection closes before the context
  // is cancelled.
  base::ScopeExit close([&] { base::IgnoreError((*conn)->Close()); });

  transport::httpclient::Exchange exchange(**conn);
  const transport::httpclient::Request req{
      .Method = "GET", .Target = parsed->path + "?" + parsed->raw_query, .Host = parsed->host};
  if (!exchange.Start(ctx, req)) return fail(unavailable);
  // Redirects are not followed; a 301 ends here like a 404 or 503.
  if (const int status = exchange.Status(); status != 200) {
    return fail(base::Sprintf("NVD HTTP %d; vulnerability state remains unknown", status));
  }
  // A body of exactly the limit is accepted. One that is larger or breaks off early gets the same
  // text.
  auto body = exchange.ReadBody(ctx, kPublicAdvisoryBodyLimit);
  if (!body || body->TooLarge) return fail("NVD response unavailable or oversized");
  auto text = parsePublicAdvisories(body->Data, query, url);
  if (!text) return fail("NVD response could not be verified as structured data");
  ev.OK = true;
  ev.Text = std::move(*text);
  return ev;
}

}  // namespace quarrix::desktop
