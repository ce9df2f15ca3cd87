// Any answer body of the public CVE database: the summary either fails to
// decode or is strict JSON that holds at most ten upper-case identifiers,
// each with at most four references whose scheme is https.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/desktop/investigations/advisories.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarrix;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto text = desktop::parsePublicAdvisories(body, "openssl", "https://h/rest/json/cves/2.0?x=1");
  if (!text) return 0;
  auto doc = base::ParseJSON(*text);
  if (!doc) std::abort();
  const base::JsonValue* items = doc->Find("items");
  if (!items || items->kind() != base::JsonValue::Kind::kArray || items->Items().size() > 10) {
    std::abort();
  }
  if (doc->Find("returned")->Text() != std::to_string(items->Items().size())) std::abort();
  for (const base::JsonValue& item : items->Items()) {
    if (!desktop::cveIdentifier(item.Find("id")->Text())) std::abort();
    const base::JsonValue* refs = item.Find("references");
    if (refs->Items().size() > 4) std::abort();
    for (const base::JsonValue& r : refs->Items()) {
      // The scheme is case-blind: "HTTPS://host" is an https reference too.
      std::string head = r.Text().substr(0, 8);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (head != "https://") std::abort();
    }
    if (item.Find("description")->Text().size() > 1800) std::abort();
  }
  return 0;
}
