/*
 * Runs an HTTPS server on loopback that plays a CVE search service for tests. Start builds a test
 * CA and certificate and hands each connection to Serve, which reads a request, has Check judge
 * it, records it with the verdict, and then sends either a 400 with the reason or what Answer
 * builds from the knobs. CVEItems turns knobs into advisories and CVEAnswerBody writes those as
 * JSON, so a test can call either to learn what to expect. The mutex covers the knobs and the
 * recorded requests, which handlers and the test share.
 */
#include "testing/cvedb/cvedb.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "testing/services/requesthead.h"

namespace quarrix::testing {
namespace {

constexpr size_t kMaxHead = 64 * 1024;
// The stand-in's own copies of the search's fixed rules.
constexpr std::string_view kResultsPerPage = "10";
constexpr auto kKeywordWindow = std::chrono::days(119);
constexpr size_t kKeywordMax = 48;

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast matters: toupper is undefined for a negative char, which a byte above 0x7F can be.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Takes 0 to 99 only: 7 gives "07", but 100 would give ":0".
std::string Two(int v) {
  return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// JSON string text; <, > and / escaped as some servers do, so a client has
// to decode escapes rather than copy bytes.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '/':
        out += "\\/";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// ^CVE-[0-9]{4}-[0-9]{4,}$
bool IsCVEID(std::string_view s) {
  // 13 is the shortest form: "CVE-", four digits, a dash and four digits. The size test comes
  // first so that s[8] exists.
  if (s.size() < 13 || !s.starts_with("CVE-") || s[8] != '-') return false;
  for (size_t i = 4; i < s.size(); i++) {
    if (i != 8 && !IsDigit(s[i])) return false;
  }
  return true;
}

// ^[a-zA-Z0-9][a-zA-Z0-9_.+-]{0,47}$
bool IsKeyword(std::string_view s) {
  if (s.empty() || s.size() > kKeywordMax || !IsAlnum(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlnum(c) || c == '_' || c == '.' || c == '+' || c == '-';
  });
}

// Form encoding: unreserved bytes as they are, a blank as '+', every other
// byte as %XX in upper case.
std::string FormEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns nullopt only for a broken escape. Lower-case hex and bytes that should have been escaped
// are decoded all the same; Check catches those by encoding the result again.
std::optional<std::string> FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both hex digits must be there: "%41" passes with i + 2 = 2 below size 3, while "%4" fails
      // with 2 against size 2.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// YYYY-MM-DDTHH:MM:SS.mmm in UTC, no zone.
std::optional<base::WallTime> ParseDate(std::string_view s) {
  // Each 'd' stands for a digit and any other character for itself. The equal length checked next
  // keeps the fixed offsets used by num within the text.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddd";
  if (s.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < s.size(); i++) {
    if (kShape[i] == 'd' ? !IsDigit(s[i]) : s[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; i++) v = v * 10 + (s[at + i] - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{std::chrono::year(num(0, 4)),
                                        std::chrono::month(static_cast<unsigned>(num(5, 2))),
                                        std::chrono::day(static_cast<unsigned>(num(8, 2)))};
  const int hh = num(11, 2), mm = num(14, 2), ss = num(17, 2), ms = num(20, 3);
  // The shape alone lets through dates such as 2024-02-30, which ok() refuses. A leap second (60)
  // is refused too; milliseconds need no test, as three digits cannot exceed 999.
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(hh) + std::chrono::minutes(mm) +
         std::chrono::seconds(ss) + std::chrono::milliseconds(ms);
}

// Why the request is not one the search accepts; empty when it is.
std::string Check(CVERequest& req, base::WallTime now, base::Duration slack) {
  // Parameters are added to req as they are parsed, so a refused request still shows those read
  // before the fault. The first fault found is the one reported.
  if (req.method != "GET") return base::Sprintf("method %s, not GET", req.method);
  bool host = false;
  // Host is the one header allowed, and exactly once; even a User-Agent or Accept-Encoding gets
  // the request refused.
  for (const auto& [name, value] : req.headers) {
    if (LowerASCII(name) != "host") return base::Sprintf("header %q is not expected", name);
    if (host) return "Host header repeated";
    host = true;
  }
  if (!host) return "no Host header";

  const size_t q = req.target.find('?');
  // Without a '?', q is npos and substr takes the whole target, so a wrong path is reported before
  // the absent query.
  const std::string_view path = std::string_view(req.target).substr(0, q);
  if (path != kCVEDBPath) return base::Sprintf("path %q, not %s", path, kCVEDBPath);
  if (q == std::string::npos || q + 1 == req.target.size()) return "no query";
  std::string_view query = std::string_view(req.target).substr(q + 1);
  while (true) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const size_t eq = piece.find('=');
    // An empty piece also ends here, so "a=1&" and "a=1&&b=2" are refused.
    if (eq == std::string_view::npos) return base::Sprintf("parameter %q has no value", piece);
    const std::string_view name = piece.substr(0, eq), raw = piece.substr(eq + 1);
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsAlnum)) {
      return base::Sprintf("parameter name %q is not plain", name);
    }
    auto value = FormDecode(raw);
    if (!value) return base::Sprintf("value of %s has a bad escape: %q", name, raw);
    // Encoding the decoded value again must give the same bytes, which allows one spelling per
    // value. For example "a%2Db" decodes to "a-b", which encodes as "a-b", so the needless escape
    // is refused.
    if (FormEncode(*value) != raw) {
      return base::Sprintf("value of %s is %q, not form-encoded as %q", name, raw,
                           FormEncode(*value));
    }
    // The comparison is strict, so a repeated name fails here as well as one out of order.
    if (!req.params.empty() && !(req.params.back().first < name)) {
      return base::Sprintf("parameter %s after %s: names not in ascending order", name,
                           req.params.back().first);
    }
    req.params.emplace_back(std::string(name), std::move(*value));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }

  std::string names;
  // Names are known to be sorted and distinct by now, so comparing the joined text with a fixed
  // list shows that exactly those parameters were sent.
  for (const auto& [name, value] : req.params) names += (names.empty() ? "" : ",") + name;
  const bool by_id = names == "cveId,resultsPerPage";
  const bool by_keyword = names == "keywordSearch,pubEndDate,pubStartDate,resultsPerPage";
  if (!by_id && !by_keyword) {
    return base::Sprintf("parameters %s: neither an identifier lookup nor a keyword search", names);
  }
  // Both accepted lists contain resultsPerPage, so Param has a value to dereference. The same
  // holds for the names read in each branch below.
  if (*req.Param("resultsPerPage") != kResultsPerPage) {
    return base::Sprintf("resultsPerPage %q, not %s", *req.Param("resultsPerPage"),
                         kResultsPerPage);
  }
  if (by_id) {
    const std::string id = *req.Param("cveId");
    if (!IsCVEID(id)) return base::Sprintf("cveId %q is not an upper-case CVE identifier", id);
    return "";
  }
  const std::string keyword = *req.Param("keywordSearch");
  if (!IsKeyword(keyword)) return base::Sprintf("keywordSearch %q is not a valid query", keyword);
  // IsKeyword accepts identifiers too, so "cve-2024-1001" gets this far and is refused here,
  // whatever its letter case.
  if (IsCVEID(Upper(keyword))) {
    return base::Sprintf("keywordSearch %q is a CVE identifier: expected as cveId", keyword);
  }
  const std::string end_text = *req.Param("pubEndDate"), start_text = *req.Param("pubStartDate");
  const auto end = ParseDate(end_text), start = ParseDate(start_text);
  if (!end) return base::Sprintf("pubEndDate %q is not YYYY-MM-DDTHH:MM:SS.mmm", end_text);
  if (!start) return base::Sprintf("pubStartDate %q is not YYYY-MM-DDTHH:MM:SS.mmm", start_text);
  // Compared to the millisecond with no tolerance: an end of 2024-06-01T00:00:00.000 needs a start
  // of 2024-02-03T00:00:00.000.
  if (*end - *start != kKeywordWindow) {
    return base::Sprintf("pubStartDate %s is not 119 days before pubEndDate %s", start_text,
                         end_text);
  }
  // Both limits are inclusive: with a slack of 10 minutes, an end exactly 10 minutes from now
  // passes.
  if (*end > now + slack || *end < now - slack) {
    return base::Sprintf("pubEndDate %s is too far from the server's clock", end_text);
  }
  return "";
}

// Reads the head alone and never a body. The caller keeps pending for the life of the connection
// and passes it in again for each request.
base::Result<CVERequest> ReadRequest(base::Conn& conn, std::string& pending) {
  RequestHead head = TRY(ReadRequestHead(conn, pending, kMaxHead));
  if (head.version != "HTTP/1.1") return base::Error("not HTTP/1.1");
  CVERequest req;
  req.method = std::move(head.method);
  req.target = std::move(head.target);
  req.headers = std::move(head.headers);
  return req;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// length must be the byte count of the body that follows, since a client on a kept connection
// finds the next answer by it. The extra headers go before Content-Length, and the blank line that
// ends the head is included.
std::string Head(int status, std::string_view type, size_t length,
                 const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  std::string out =
      base::Sprintf("HTTP/1.1 %d %s\r\nContent-Type: %s\r\n", status, Reason(status), type);
  for (const auto& [n, v] : extra) out += n + ": " + v + "\r\n";
  return out + base::Sprintf("Content-Length: %d\r\n\r\n", length);
}

base::Result<std::string> Gzip(std::string_view in) {
  z_stream z{};
  // 15 is zlib's largest window, and adding 16 makes it write a gzip header and trailer instead of
  // the zlib ones.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Error("gzip: deflateInit2 failed");
  }
  // deflateBound gives room for the whole output, so a single deflate call with Z_FINISH can reach
  // Z_STREAM_END and no loop is needed.
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // The string is cut to the bytes written before deflateEnd, and deflateEnd runs before rc is
  // tested so that the failure path frees the stream too.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return base::Error("gzip: deflate did not finish");
  return out;
}

// The uneven spacing, the escapes and the number 1.50e+1 are all valid JSON that parsing and
// writing again would probably change, so only a client that keeps the raw text matches it.
std::string SmallConfigurations() {
  return "[ {\"nodes\" : [ {\"op\":\"OR\",\"match\":[\"pkg \\\"1.0\\\" \\u00e9\\/x\", "
         "1.50e+1, null]} ]}\n]";
}

// bytes must be at least 1, as the leading "x" is always there; the caller checks this. For 9 the
// result is "x", two three-byte characters and "yy". The "x" puts the characters at offsets 1, 4,
// 7 and so on, so a cut at a multiple of three falls inside one.
std::string SizedDescription(size_t bytes) {
  std::string s = "x";
  while (s.size() + 3 <= bytes) s += "\xe6\xbc\x8f";  // a three-byte character
  s.append(bytes - s.size(), 'y');
  return s;
}

}  // namespace

// Depends on the knobs alone, so a test that passes the same knobs gets the same items the server
// sends.
std::vector<CVEItem> CVEItems(const CVEKnobs& k) {
  std::vector<CVEItem> items;
  for (int i = 1; i <= k.items; i++) {
    CVEItem it;
    it.id = base::Sprintf("CVE-2024-%d", 1000 + i);
    // Done before the references are built, so the plain reference URL carries the lower-case id
    // as well.
    if (k.lowerCaseIDs.contains(i)) it.id = LowerASCII(it.id);
    // Days run from 1 to 28 and start over, which keeps them valid in February: item 28 gets day
    // 28 and item 29 day 1.
    const int day = (i - 1) % 28 + 1;
    it.published = "2024-01-" + Two(day) + "T10:15:00.000";
    it.lastModified = "2024-02-" + Two(day) + "T08:30:45.123";
    const std::string es = base::Sprintf("Descripci\xc3\xb3n del fallo %d", i);
    switch (k.descriptions) {
      case CVEKnobs::Descriptions::kEnglish:
        it.descriptions = {
            {"es", es},
            {"en", k.descriptionBytes > 0
                       ? SizedDescription(k.descriptionBytes)
                       : base::Sprintf("A flaw in \"pkg\" <1.%d> & co/x\ncaf\xc3\xa9 %d", i, i)},
            {"en", base::Sprintf("Second English text %d", i)}};
        break;
      case CVEKnobs::Descriptions::kNoEnglish:
        it.descriptions = {{"es", es}};
        break;
      case CVEKnobs::Descriptions::kEnUS:
        it.descriptions = {{"en-US", base::Sprintf("US English text %d", i)}, {"es", es}};
        break;
    }
    if (k.mixedReferences) {
      it.references = {base::Sprintf("http://plain.example.test/%d", i), "https:///no-host"};
      for (int r = 1; r <= 5; r++) {
        it.references.push_back(
            base::Sprintf("https://r%d.example.test/advisory/%d?a=1&b=2", r, i));
      }
    } else {
      it.references = {base::Sprintf("https://advisories.example.test/%s", it.id)};
    }
    switch (k.configurations) {
      case CVEKnobs::Configurations::kSmall:
        it.configurations = SmallConfigurations();
        break;
      // The optional stays empty, and CVEAnswerBody then leaves the member out altogether.
      case CVEKnobs::Configurations::kAbsent:
        break;
      case CVEKnobs::Configurations::kSized: {
        constexpr std::string_view kOpen = "[{\"pad\":\"", kClose = "\"}]";
        // The wrapping text takes 9 + 3 = 12 bytes, so a size of 20 gets 8 fill bytes. A size
        // below 12 gets no fill and yields 12 bytes, and the test before the subtraction keeps it
        // from wrapping around.
        const size_t fill = k.configurationsBytes > kOpen.size() + kClose.size()
                                ? k.configurationsBytes - kOpen.size() - kClose.size()
                                : 0;
        it.configurations = std::string(kOpen) + std::string(fill, 'p') + std::string(kClose);
        break;
      }
    }
    items.push_back(std::move(it));
  }
  return items;
}

base::Result<std::string> CVEAnswerBody(const CVEKnobs& k) {
  const std::vector<CVEItem> items = CVEItems(k);
  // A total set by the knob is sent as it is, so the answer can claim more matches than it lists.
  const int64_t total = k.totalResults < 0 ? static_cast<int64_t>(items.size()) : k.totalResults;
  std::string list;
  for (const CVEItem& it : items) {
    std::string descriptions, references;
    for (const auto& [lang, value] : it.descriptions) {
      descriptions += (descriptions.empty() ? "" : ",") + std::string("{\"lang\":") + Quote(lang) +
                      ",\"value\":" + Quote(value) + "}";
    }
    for (const std::string& url : it.references) {
      references += (references.empty() ? "" : ",") + std::string("{\"url\":") + Quote(url) +
                    ",\"source\":\"s@example.test\",\"tags\":[\"Patch\"]}";
    }
    std::string cve =
        "{\"id\":" + Quote(it.id) +
        ",\"sourceIdentifier\":\"s@example.test\",\"published\":" + Quote(it.published) +
        ",\"lastModified\":" + Quote(it.lastModified) +
        ",\"vulnStatus\":\"Analyzed\",\"descriptions\":[" + descriptions +
        "],\"metrics\":{\"v\":[{\"score\":7.5,\"vector\":null}]},\"references\":[" + references +
        "]";
    // Appended without Quote because it is JSON text already; its bytes reach the client
    // unchanged.
    if (it.configurations) cve += ",\"configurations\":" + *it.configurations;
    list += (list.empty() ? "" : ",") + std::string("{\"cve\":") + cve + "}}";
  }
  const std::string total_text = k.body == CVEKnobs::Body::kWrongType
                                     ? base::Sprintf("\"%d\"", total)
                                     : base::Sprintf("%d", total);
  std::string body = base::Sprintf("{\"resultsPerPage\":%d,\"startIndex\":0,\"totalResults\":%s,",
                                   items.size(), total_text) +
                     "\"timestamp\":\"2024-06-01T00:00:00.000\",\"vulnerabilities\":[" + list +
                     "]}";
  if (k.bodyBytes > 0) {
    constexpr std::string_view kOpen = "\"padding\":\"", kClose = "\",";
    // The padding member itself costs 13 bytes, so a 600-byte body can become 613 bytes or more. A
    // request for 1000 gets 387 blanks.
    const size_t fixed = body.size() + kOpen.size() + kClose.size();
    if (k.bodyBytes < fixed) {
      return base::Errorf("cvedb: the answer needs at least %d bytes", fixed);
    }
    // Position 1 is just after the opening brace, and the member brings its own trailing comma, so
    // the JSON stays valid.
    body.insert(1,
                std::string(kOpen) + std::string(k.bodyBytes - fixed, ' ') + std::string(kClose));
  }
  return body;
}

std::optional<std::string> CVERequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (LowerASCII(n) == LowerASCII(name)) return v;
  }
  return std::nullopt;
}

// Names match by exact case, unlike Header. Check adds names in strictly ascending order, so there
// is at most one match.
std::optional<std::string> CVERequest::Param(std::string_view name) const {
  for (const auto& [n, v] : params) {
    if (n == name) return v;
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<CVEDB>> CVEDB::Start(CVEDBOptions opts) {
  std::unique_ptr<CVEDB> s(new CVEDB());
  // The clock, slack and knobs are set before the loop starts, because Serve reads them from
  // handler threads.
  s->now_ = opts.now ? std::move(opts.now) : base::SystemNow();
  s->slack_ = opts.clock_slack;
  s->knobs_ = std::move(opts.knobs);
  TestCA ca = TRY(TestCA::Generate("Quarrix Test CVE CA"));
  std::vector<std::string> names = opts.dns_names;
  names.push_back("localhost");
  TestCertificate cert = TRY(ca.Issue(names, {"127.0.0.1"}));
  ServerCtx ctx = TRY(MakeServerCtx(cert));
  s->ca_pem_ = ca.CertPEM();
  // The handler keeps a bare pointer to the server. It stays good when s is returned, as the
  // object itself does not move, but the loop has to be stopped before the object is destroyed.
  auto serve = [p = s.get()](base::Conn& conn, base::Conn&) { p->Serve(conn); };
  s->loop_ = TRY(LoopServer::Start(std::move(ctx), 0, std::move(serve)));
  s->port_ = s->loop_->Port();
  return s;
}

// Stopping first joins the handlers while the members they use still exist.
CVEDB::~CVEDB() { Stop(); }

std::string CVEDB::Authority() const { return "127.0.0.1:" + std::to_string(port_); }

std::string CVEDB::URL() const { return "https://" + Authority() + std::string(kCVEDBPath); }

void CVEDB::SetKnobs(CVEKnobs knobs) {
  std::lock_guard lk(mu_);
  knobs_ = std::move(knobs);
}

std::vector<CVERequest> CVEDB::Requests() const {
  // The list is copied under the lock, so the caller can go through it while handlers add more.
  std::lock_guard lk(mu_);
  return requests_;
}

size_t CVEDB::Held() const { return loop_->Held(); }

size_t CVEDB::Abandoned() const { return loop_->Abandoned(); }

void CVEDB::Release() { loop_->Release(); }

void CVEDB::Stop() {
  // loop_ is null when Start fails before the loop exists, and the destructor still comes through
  // here.
  if (loop_) loop_->Stop();
}

// An error ends the connection in Serve. keep is only ever cleared here, by the answer that is cut
// short.
base::Status CVEDB::Answer(base::Conn& conn, const CVEKnobs& k, bool& keep) {
  // Another status wins over the body knobs, so no advisory JSON is built for it.
  if (k.status != 200) {
    std::vector<std::pair<std::string, std::string>> extra;
    if (k.status >= 300 && k.status < 400) {
      extra.emplace_back("Location", k.location.empty() ? URL() + "?moved=1" : k.location);
    }
    const std::string body = base::Sprintf("scripted status %d\n", k.status);
    return base::WriteAll(conn,
                          base::AsBytes(Head(k.status, "text/plain", body.size(), extra) + body));
  }
  std::string body = TRY(CVEAnswerBody(k));
  switch (k.body) {
    case CVEKnobs::Body::kAnswer:
    case CVEKnobs::Body::kWrongType:
      break;
    case CVEKnobs::Body::kMalformed:
      // The last byte goes before Head counts the length, so the HTTP message is complete and only
      // the JSON is broken.
      body.pop_back();
      break;
    case CVEKnobs::Body::kCut:
      // The head promises the full length but half is sent, so the connection cannot carry another
      // answer; clearing keep makes Serve leave its loop.
      keep = false;
      return base::WriteAll(conn, base::AsBytes(Head(200, "application/json", body.size()) +
                                                body.substr(0, body.size() / 2)));
    case CVEKnobs::Body::kGzip: {
      // Content-Length counts the compressed bytes, as HTTP requires with a Content-Encoding.
      const std::string packed = TRY(Gzip(body));
      return base::WriteAll(conn, base::AsBytes(Head(200, "application/json", packed.size(),
                                                     {{"Content-Encoding", "gzip"}}) +
                                                packed));
    }
  }
  return base::WriteAll(conn, base::AsBytes(Head(200, "application/json", body.size()) + body));
}

// Handles one connection, request after request, until a read or write fails, a request is refused
// or an answer clears keep.
void CVEDB::Serve(base::Conn& conn) {
  bool keep = true;
  std::string pending;
  while (keep) {
    auto got = ReadRequest(conn, pending);
    if (!got) break;
    CVERequest req = std::move(*got);
    req.refusal = Check(req, now_(), slack_);
    // Copied because req is moved into the list below.
    const std::string refusal = req.refusal;
    CVEKnobs knobs;
    {
      // The request is recorded before any answer goes out, so a client that has its answer finds
      // the request in Requests. The knobs are copied so that the lock is free during a stall,
      // when the test may call SetKnobs.
      std::lock_guard lk(mu_);
      requests_.push_back(std::move(req));
      knobs = knobs_;
    }
    if (!refusal.empty()) {
      const std::string body = refusal + "\n";
      base::IgnoreError(base::WriteAll(
          conn,
          base::AsBytes(Head(400, "text/plain", body.size(), {{"Connection", "close"}}) + body)));
      break;
    }
    // Hold comes after the knobs were copied, so changing them during the stall does not alter
    // this answer.
    if (knobs.stall && !loop_->Hold(conn)) break;
    if (!Answer(conn, knobs, keep)) break;
  }
}

std::string ProxiedCVEDB::Authority() const { return host + ":" + std::to_string(db->Port()); }

base::Result<ProxiedCVEDB> StartProxiedCVEDB(std::string host, CVEDBOptions opts) {
  ProxiedCVEDB out;
  out.host = std::move(host);
  // Start issues the certificate, so the host name has to be among its names before that call.
  opts.dns_names.push_back(out.host);
  out.db = TRY(CVEDB::Start(std::move(opts)));
  // The database starts first because the proxy needs its port, the only one it is told to connect
  // to.
  out.proxy =
      TRY(TinyProxy::Start({.connect_ports = {out.db->Port()}, .loopback_names = {out.host}}));
  return out;
}

}  // namespace quarrix::testing
