#include "internal/desktopai/redact.h"

#include <re2/re2.h>

#include <string.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>

#include "internal/base/bytes.h"
#include "internal/base/strings.h"
#include "internal/codec/codec.h"
#include "internal/desktopai/client.h"

namespace quarrix::desktopai {
namespace {

constexpr size_t kMaxToolArguments = kToolArgumentsLimit;
constexpr size_t kMaxJSONRoute = 4 * 1024 * 1024;

// The credential-like member names, in the pattern's spelling.
#define QUARRIX_SECRET_NAMES                                                   \
  "api[_-]?key|password|passwd|secret|token|access[_-]token|refresh[_-]token|" \
  "client[_-]secret|private[_-]key|relay[_-]token|authorization|client[_-]key[_-]data"
// In JSON also "auth", which holds the Base64 of user and password in a
// container registry login (.docker/config.json).
#define QUARRIX_JSON_SECRET_NAMES QUARRIX_SECRET_NAMES "|auth"
// A word of an option name or variable that holds a secret.
#define QUARRIX_SECRET_WORDS "password|passwd|secret|token|api[_-]?key|private[_-]key"
// One netrc token: quoted (with escapes) or up to the next blank.
#define QUARRIX_NETRC_TOKEN R"re((?:"(?:[^"\\\r\n]|\\.)*"|[^\s"]\S*))re"
#define QUARRIX_NETRC_PAIR \
  "(?:(?:machine|login|account|password|port)[ \t]+" QUARRIX_NETRC_TOKEN "|default)"
// One character of a .pgpass field, "\\" escaping: the password may hold
// blanks, the other fields not (so log lines of "a: b: c" stay).
#define QUARRIX_PGPASS_NAME R"re((?:[^:\s\\]|\\.))re"
#define QUARRIX_PGPASS_PASSWORD R"re((?:[^:\r\n\\]|\\.))re"

struct Patterns {
  // A PEM private key: the shortest stretch from a begin line whose label
  // ends in PRIVATE KEY (PRIVATE KEY BLOCK in an armored PGP key) through
  // an end line of that form, or to the end of the text when there is none.
  RE2 privateKey{R"re((?s)-----BEGIN [A-Z ]*PRIVATE KEY(?: BLOCK)?-----.*?)re"
                 R"re((?:-----END [A-Z ]*PRIVATE KEY(?: BLOCK)?-----|\z))re"};
  RE2 bearer{R"re((?i)\bBearer[ \t]+[A-Za-z0-9._~+/-]{8,}={0,2})re"};
  RE2 assignment{
      R"re((?im)^([ \t]*(?:export[ \t]+)?[A-Z0-9_]*(?:PASSWORD|PASSWD|SECRET|TOKEN|API_KEY|APIKEY|PRIVATE_KEY)[A-Z0-9_]*[ \t]*=[ \t]*)([^\r\n]+))re"};
  // "name: value" lines (YAML such as a kubeconfig, HTTP headers) under a
  // credential-like name; the assignment pattern knows only "=".
  RE2 colonLine{R"re((?im)^([ \t]*(?:-[ \t]+)?["']?(?:)re" QUARRIX_SECRET_NAMES
                R"re()["']?[ \t]*:[ \t]*)([^\r\n]+))re"};
  RE2 urlCredentials{R"re((?i)([a-z][a-z0-9+.-]*://)[^\s/@:]+:[^\s/@]+@)re"};
  RE2 jsonMember{R"re((?i)("(?:)re" QUARRIX_JSON_SECRET_NAMES
                 R"re()"\s*:\s*)("(?:\\.|[^"\\])*"))re"};
  // The same names holding an array or an object: up to its opening bracket.
  RE2 jsonContainer{R"re((?i)"(?:)re" QUARRIX_JSON_SECRET_NAMES R"re()"\s*:\s*[\[{])re"};
  // An HTTP authorization header anywhere on a line, as curl -v shows it
  // after "> ": the scheme and its credentials. Bearer has its own pattern.
  RE2 authorization{
      R"re((?i)\b(authorization[ \t]*:[ \t]*)(?:basic|digest|token)[ \t]+\S[^\r\n]*)re"};
  // A command-line option with a secret in its name and the value after
  // "=", anywhere on a line (ps shows whole command lines).
  RE2 option{R"re((?i)(--[a-z0-9_-]*(?:)re" QUARRIX_SECRET_WORDS
             R"re()[a-z0-9_-]*=)("(?:[^"\\]|\\.)*"|'[^']*'|\S+))re"};
  // A .netrc line: keyword and value pairs of which one is the password.
  RE2 netrc{"(?m)^[ \t]*(?:" QUARRIX_NETRC_PAIR "[ \t]+)*password[ \t]+" QUARRIX_NETRC_TOKEN
            "(?:[ \t]+" QUARRIX_NETRC_PAIR ")*[ \t]*\r?$"};
  // A .pgpass line, host:port:database:user:password, the port a number
  // or "*".
  RE2 pgpass{"(?m)^([ \t]*" QUARRIX_PGPASS_NAME "+:(?:[0-9]+|\\*):" QUARRIX_PGPASS_NAME
             "+:" QUARRIX_PGPASS_NAME "+:)(" QUARRIX_PGPASS_PASSWORD "+)\r?$"};
};

#undef QUARRIX_SECRET_NAMES
#undef QUARRIX_JSON_SECRET_NAMES
#undef QUARRIX_SECRET_WORDS
#undef QUARRIX_NETRC_TOKEN
#undef QUARRIX_NETRC_PAIR
#undef QUARRIX_PGPASS_NAME
#undef QUARRIX_PGPASS_PASSWORD

// Compiled once and only read afterwards, from any thread.
const Patterns& Compiled() {
  static const Patterns* p = new Patterns();
  return *p;
}

// Where the next match of a pattern may lie: the stretch [first, second)
// of the text, at or after pos, that holds every match starting at or after
// pos before any later stretch does; nothing when no match can follow.
using Stretch = std::function<std::optional<std::pair<size_t, size_t>>(std::string_view, size_t)>;

// Replaces every match of re (left to right, not overlapping) by what fn
// makes of its groups (group 0 is the whole match); fn returns nullopt to
// keep a match as it is. With a stretch function the search runs only where
// a match can be; the matches are the same.
using Groups = std::array<re2::StringPiece, 3>;
std::string ReplaceEach(std::string_view text, const RE2& re,
                        const std::function<std::optional<std::string>(const Groups&)>& fn,
                        const Stretch& stretch = nullptr) {
  const int n = std::min(re.NumberOfCapturingGroups() + 1, 3);
  const re2::StringPiece input(text.data(), text.size());
  std::string out;
  size_t pos = 0;   // next byte to search from
  size_t kept = 0;  // bytes of text already in out
  bool replaced = false;
  Groups g;
  while (pos <= text.size()) {
    size_t from = pos, to = text.size();
    if (stretch) {
      auto where = stretch(text, pos);
      if (!where) break;
      std::tie(from, to) = *where;
    }
    // The whole text stays the context of ^, $ and \b.
    if (!re.Match(input, from, to, RE2::UNANCHORED, g.data(), n)) {
      if (!stretch) break;
      pos = to + 1;
      continue;
    }
    const size_t start = static_cast<size_t>(g[0].data() - text.data());
    const size_t end = start + g[0].size();
    if (auto r = fn(g)) {
      out.append(text.substr(kept, start - kept));
      out += *r;
      kept = end;
      replaced = true;
    }
    pos = end > start ? end : end + 1;
  }
  if (!replaced) return std::string(text);
  out.append(text.substr(kept));
  return out;
}

bool asciiSpace(char c) {  // RE2's \s
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// A bearer token starts at "bearer" in any case and ends on its line.
std::optional<std::pair<size_t, size_t>> BearerStretch(std::string_view text, size_t pos) {
  static constexpr std::string_view kWord = "bearer";
  // ASCII letters only: no other character folds to these.
  auto word = [&](size_t i) {
    for (size_t k = 0; k < kWord.size(); k++) {
      if ((text[i + k] | 0x20) != kWord[k]) return false;
    }
    return true;
  };
  // The next 'b' or 'B' at or after i, found with memchr.
  auto next = [&](char c, size_t i) -> size_t {
    if (i >= text.size()) return text.size();
    const void* f = memchr(text.data() + i, c, text.size() - i);
    return f == nullptr ? text.size()
                        : static_cast<size_t>(static_cast<const char*>(f) - text.data());
  };
  size_t lower = next('b', pos), upper = next('B', pos);
  for (;;) {
    const size_t i = std::min(lower, upper);
    if (i + kWord.size() > text.size()) return std::nullopt;
    if (word(i)) {
      const size_t eol = text.find_first_of("\n\r", i);
      return std::make_pair(i, eol == std::string_view::npos ? text.size() : eol);
    }
    if (i == lower) lower = next('b', i + 1);
    if (i == upper) upper = next('B', i + 1);
  }
}

// An assignment holds "=" on its line and starts at the line's start: the
// line of the next "=", from pos on, up to its line feed.
std::optional<std::pair<size_t, size_t>> AssignmentStretch(std::string_view text, size_t pos) {
  const size_t eq = text.find('=', pos);
  if (eq == std::string_view::npos) return std::nullopt;
  size_t from = eq;
  while (from > pos && text[from - 1] != '\n') from--;
  const size_t eol = text.find('\n', eq);
  return std::make_pair(from, eol == std::string_view::npos ? text.size() : eol);
}

// URL credentials hold "://" and no blank: the blank-free word around the
// next "://", from pos on.
std::optional<std::pair<size_t, size_t>> URLStretch(std::string_view text, size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  const void* found = memmem(text.data() + pos, text.size() - pos, "://", 3);
  if (found == nullptr) return std::nullopt;
  const size_t at = static_cast<size_t>(static_cast<const char*>(found) - text.data());
  size_t from = at, to = at + 3;
  while (from > pos && !asciiSpace(text[from - 1])) from--;
  while (to < text.size() && !asciiSpace(text[to])) to++;
  return std::make_pair(from, to);
}

std::string_view View(const re2::StringPiece& s) { return std::string_view(s.data(), s.size()); }

std::string QuotedMarker() { return "\"" + std::string(kRedactionMarker) + "\""; }

// Replaces every occurrence of key in s (left to right, not overlapping).
int HideKey(std::string& s, std::string_view key) {
  if (key.empty()) return 0;
  std::string out;
  int count = 0;
  size_t from = 0;
  // memmem: the leftmost occurrence, as find gives it, without stopping at
  // every byte that equals the key's first.
  auto next = [&](size_t at) -> size_t {
    const void* f = memmem(s.data() + at, s.size() - at, key.data(), key.size());
    return f == nullptr ? std::string::npos
                        : static_cast<size_t>(static_cast<const char*>(f) - s.data());
  };
  for (size_t at; (at = next(from)) != std::string::npos; from = at + key.size()) {
    out.append(s, from, at - from);
    out += kRedactionMarker;
    count++;
  }
  if (count > 0) {
    out.append(s, from);
    s = std::move(out);
  }
  return count;
}

// A JSON string value that is worth hiding: it decodes, is not empty and is
// not the marker already.
bool RealSecret(std::string_view quoted) {
  auto v = base::ParseJSON(quoted);
  return v && v->kind() == base::JsonValue::Kind::kString && !v->Text().empty() &&
         v->Text() != kRedactionMarker;
}

// The end of the quoted string that starts at text[at], or npos when it
// does not end.
size_t StringEnd(std::string_view text, size_t at) {
  for (size_t i = at + 1; i < text.size(); i++) {
    if (text[i] == '\\') {
      i++;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Every string value inside the array or object of each container match,
// to its closing bracket (or the end of the text), becomes the quoted
// marker; member names stay. The text need not be JSON as a whole.
std::string HideContainers(std::string_view text, const RE2& re, int& count) {
  const re2::StringPiece input(text.data(), text.size());
  std::string out;
  size_t kept = 0, pos = 0;
  bool replaced = false;
  re2::StringPiece m;
  while (pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t i = static_cast<size_t>(m.data() - text.data()) + m.size() - 1;  // the bracket
    int depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        const size_t end = StringEnd(text, i);
        if (end == std::string_view::npos) {
          i = text.size();
          break;
        }
        size_t next = end;
        while (next < text.size() && asciiSpace(text[next])) next++;
        const bool name = next < text.size() && text[next] == ':';
        if (!name && RealSecret(text.substr(i, end - i))) {
          out.append(text.substr(kept, i - kept));
          out += QuotedMarker();
          kept = end;
          replaced = true;
          count++;
        }
        i = end;
        continue;
      }
      if (c == '[' || c == '{') depth++;
      if ((c == ']' || c == '}') && --depth == 0) {
        i++;
        break;
      }
      i++;
    }
    pos = i;
  }
  if (!replaced) return std::string(text);
  out.append(text.substr(kept));
  return out;
}

// Each password value of a .netrc line (group 0 of the netrc pattern)
// becomes the marker; the rest of the line stays as it is.
std::optional<std::string> NetrcLine(std::string_view line, int& count) {
  std::string out;
  size_t kept = 0, i = 0;
  bool replaced = false, value_of_password = false, expect_value = false;
  while (i < line.size()) {
    if (asciiSpace(line[i])) {
      i++;
      continue;
    }
    const size_t start = i;
    if (line[i] == '"') {
      i = StringEnd(line, i);
      if (i == std::string_view::npos) i = line.size();
    } else {
      while (i < line.size() && !asciiSpace(line[i])) i++;
    }
    const std::string_view token = line.substr(start, i - start);
    if (expect_value) {
      expect_value = false;
      if (value_of_password && token != kRedactionMarker) {
        out.append(line.substr(kept, start - kept));
        out += kRedactionMarker;
        kept = i;
        replaced = true;
        count++;
      }
    } else if (token != "default") {
      expect_value = true;
      value_of_password = token == "password";
    }
  }
  if (!replaced) return std::nullopt;
  out.append(line.substr(kept));
  return out;
}

std::pair<std::string, int> TextRoute(std::string_view text, std::string_view api_key) {
  const Patterns& p = Compiled();
  int count = 0;
  // JSON members with a credential-like name whose string value is real.
  std::string s =
      ReplaceEach(text, p.jsonMember, [&](const Groups& g) -> std::optional<std::string> {
        auto v = base::ParseJSON(View(g[2]));
        if (!v || v->kind() != base::JsonValue::Kind::kString || v->Text().empty() ||
            v->Text() == kRedactionMarker) {
          return std::nullopt;
        }
        count++;
        return std::string(View(g[1])) + QuotedMarker();
      });
  s = HideContainers(s, p.jsonContainer, count);
  count += HideKey(s, api_key);
  auto whole = [&](const Groups&) -> std::optional<std::string> {
    count++;
    return std::string(kRedactionMarker);
  };
  s = ReplaceEach(s, p.privateKey, whole);
  s = ReplaceEach(s, p.bearer, whole, BearerStretch);
  s = ReplaceEach(
      s, p.assignment,
      [&](const Groups& g) -> std::optional<std::string> {
        if (View(g[2]) == kRedactionMarker) return std::nullopt;
        count++;
        return std::string(View(g[1])) + std::string(kRedactionMarker);
      },
      AssignmentStretch);
  s = ReplaceEach(s, p.colonLine, [&](const Groups& g) -> std::optional<std::string> {
    if (View(g[2]).find(kRedactionMarker) != std::string_view::npos) return std::nullopt;
    count++;
    return std::string(View(g[1])) + std::string(kRedactionMarker);
  });
  s = ReplaceEach(
      s, p.urlCredentials,
      [&](const Groups& g) -> std::optional<std::string> {
        count++;
        return std::string(View(g[1])) + std::string(kRedactionMarker) + "@";
      },
      URLStretch);
  s = ReplaceEach(s, p.authorization, [&](const Groups& g) -> std::optional<std::string> {
    count++;
    return std::string(View(g[1])) + std::string(kRedactionMarker);
  });
  // Group 2 becomes the marker; what the match holds after it (a line's
  // carriage return) stays.
  auto valueAfter = [&](const Groups& g) -> std::optional<std::string> {
    if (View(g[2]) == kRedactionMarker) return std::nullopt;
    count++;
    const size_t tail = static_cast<size_t>(g[2].data() + g[2].size() - g[0].data());
    return std::string(View(g[1])) + std::string(kRedactionMarker) +
           std::string(View(g[0]).substr(tail));
  };
  s = ReplaceEach(s, p.option, valueAfter);
  s = ReplaceEach(s, p.netrc, [&](const Groups& g) { return NetrcLine(View(g[0]), count); });
  s = ReplaceEach(s, p.pgpass, valueAfter);
  return {std::move(s), count};
}

// Every non-empty string inside v that is not the marker becomes the
// marker; returns how many.
int HideStrings(base::JsonValue& v) {
  using Kind = base::JsonValue::Kind;
  int count = 0;
  if (v.kind() == Kind::kString && !v.Text().empty() && v.Text() != kRedactionMarker) {
    v = base::JsonValue::String(std::string(kRedactionMarker));
    return 1;
  }
  for (base::JsonValue& item : v.Items()) count += HideStrings(item);
  for (base::JsonMember& m : v.Members()) count += HideStrings(m.value);
  return count;
}

// Replaces credential values in v and returns how many.
int Walk(base::JsonValue& v, std::string_view api_key) {
  using Kind = base::JsonValue::Kind;
  int count = 0;
  switch (v.kind()) {
    case Kind::kObject:
      for (base::JsonMember& m : v.Members()) {
        const Kind k = m.value.kind();
        if (secretField(m.name) &&
            (k == Kind::kString || k == Kind::kArray || k == Kind::kObject)) {
          // A credential may come as a list or a record of values too.
          const int n = HideStrings(m.value);
          count += n;
          if (n == 0) count += Walk(m.value, api_key);
        } else {
          count += Walk(m.value, api_key);
        }
      }
      break;
    case Kind::kArray:
      for (base::JsonValue& item : v.Items()) count += Walk(item, api_key);
      break;
    case Kind::kString: {
      auto [text, n] = modelText(v.Text(), api_key);
      if (n > 0) v = base::JsonValue::String(std::move(text));
      count += n;
      break;
    }
    default:
      break;
  }
  return count;
}

// Members sorted by name at every level, as the re-encoded form lists them.
void SortMembers(base::JsonValue& v) {
  for (base::JsonValue& item : v.Items()) SortMembers(item);
  auto& members = v.Members();
  for (base::JsonMember& m : members) SortMembers(m.value);
  std::stable_sort(
      members.begin(), members.end(),
      [](const base::JsonMember& a, const base::JsonMember& b) { return a.name < b.name; });
}

}  // namespace

base::Status ValidateToolArguments(std::string_view arguments) {
  return ValidateToolArgumentsWithin(arguments, kMaxToolArguments);
}

base::Status ValidateToolArgumentsWithin(std::string_view arguments, size_t max_bytes) {
  if (arguments.size() > max_bytes || !codec::ValidateJSON(base::AsBytes(arguments))) {
    return base::Error("invalid or ambiguous tool arguments");
  }
  if (!base::TrimSpace(arguments).starts_with('{'))
    return base::Error("tool arguments must be an object");
  return base::Ok();
}

bool secretField(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "token",         "apikey",        "passwd",          "secret",       "api_key",
      "password",      "private_key",   "relay_token",     "access_token", "authorization",
      "client_secret", "refresh_token", "client_key_data", "auth"};
  std::string n(name);
  for (char& c : n) {
    if (c == '-') c = '_';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(std::begin(kNames), std::end(kNames), n) != std::end(kNames);
}

std::pair<std::string, int> modelText(std::string_view text, std::string_view api_key) {
  std::string_view trimmed = base::TrimSpace(text);
  if ((trimmed.starts_with('{') || trimmed.starts_with('[')) && text.size() <= kMaxJSONRoute &&
      codec::ValidateJSON(base::AsBytes(text))) {
    if (auto v = base::ParseJSON(text)) {
      if (int n = Walk(*v, api_key); n > 0) {
        SortMembers(*v);
        std::string out = base::EncodeJSON(*v);
        // The walk never renames members, so a key used as a member name
        // would otherwise go out as it is.
        n += HideKey(out, api_key);
        return {std::move(out), n};
      }
    }
  }
  return TextRoute(text, api_key);
}

std::pair<std::vector<Message>, int> modelMessages(const std::vector<Message>& messages,
                                                   std::string_view api_key) {
  std::vector<Message> out = messages;
  int count = 0;
  auto redact = [&](std::string& s) {
    auto [text, n] = modelText(s, api_key);
    s = std::move(text);
    count += n;
  };
  for (Message& m : out) {
    redact(m.Content);
    redact(m.ReasoningContent);
    redact(m.ToolCallID);
    for (MessageToolCall& call : m.ToolCalls) {
      redact(call.ID);
      redact(call.Function.Arguments);
    }
  }
  return {std::move(out), count};
}

}  // namespace quarrix::desktopai
