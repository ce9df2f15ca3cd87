// Installing the managed configuration under the user's ~/.ssh.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json_fold.h"
#include "internal/base/strings.h"
#include "internal/ownerssh/internal.h"
#include "internal/ownerssh/ownerssh.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::ownerssh {

namespace {

// Serialises installs between threads of this process, held through InstallLock. It isn't
// recursive: a caller that already has an InstallLock must pass it to the second Install instead
// of calling the first.
std::mutex install_mu;

base::Error UnsafeFile() { return base::Error("unsafe SSH config type, permissions or size"); }

// The user's ~/.ssh/config read as OpenSSH reads it.
constexpr std::string_view kConfigSpace = " \t\r\n";

// OpenSSH's keyword reader: the next token ends at white space or at one
// "=" (a token may be double-quoted); nullopt where OpenSSH gives none.
std::optional<std::string> NextKeywordToken(std::string_view line, size_t& pos, bool& done) {
  // done means that the line ran out or broke in an earlier call, so no further token exists.
  if (done) return std::nullopt;
  auto skip_space = [&] {
    while (pos < line.size() && kConfigSpace.find(line[pos]) != std::string_view::npos) pos++;
  };
  const size_t start = pos;
  const size_t delim = line.find_first_of(" \t\r\n\"=", start);
  if (delim == std::string_view::npos) {
    done = true;
    return std::string(line.substr(start));
  }
  std::string token(line.substr(start, delim - start));
  if (line[delim] == '"') {
    const size_t close = line.find('"', delim + 1);
    if (close == std::string_view::npos) {
      done = true;
      return std::nullopt;
    }
    // Text before the quote and inside it forms one token: Ho"st" gives Host.
    token += line.substr(delim + 1, close - delim - 1);
    pos = close + 1;
    skip_space();
    return token;
  }
  // In "Host = web" the token ends at index 4, the "=" at 5 is skipped and pos stops at 7. If the
  // delimiter was itself "=", a second one stays, since just one may separate keyword and
  // argument.
  pos = delim + 1;
  skip_space();
  if (line[delim] != '=' && pos < line.size() && line[pos] == '=') {
    pos++;
    skip_space();
  }
  return token;
}

// OpenSSH's argument splitter: blanks and tabs separate, single and double
// quotes group, a backslash escapes a quote, a backslash or (unquoted) a
// blank, and an argument starting with "#" ends the line. nullopt for an
// unclosed quote, which OpenSSH refuses.
std::optional<std::vector<std::string>> SplitArguments(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ' || s[i] == '\t') {
      i++;
      continue;
    }
    // A "#" counts as a comment only where an argument would begin; in a#b it is an ordinary
    // character.
    if (s[i] == '#') break;
    std::string arg;
    char quote = 0;
    for (; i < s.size(); i++) {
      const char c = s[i];
      if (c == '\\' && i + 1 < s.size() &&
          (s[i + 1] == '\'' || s[i + 1] == '"' || s[i + 1] == '\\' ||
           (quote == 0 && s[i + 1] == ' '))) {
        arg.push_back(s[++i]);
      } else if (quote == 0 && (c == ' ' || c == '\t')) {
        break;
      } else if (quote == 0 && (c == '"' || c == '\'')) {
        // Quotes may open in the middle of an argument: a"b c"d becomes the single argument ab cd.
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else {
        arg.push_back(c);
      }
    }
    if (quote != 0) return std::nullopt;
    // A pair of quotes with nothing between them still adds an empty argument.
    out.push_back(std::move(arg));
  }
  return out;
}

struct ConfigLine {
  std::string keyword;  // lower case
  std::vector<std::string> args;
};

// One line's keyword and arguments; nullopt for blank lines, comments and
// lines OpenSSH would refuse.
std::optional<ConfigLine> ParseConfigLine(std::string_view line) {
  // Trimming first makes a lone keyword such as "Host " run to the end of the line, which sets
  // done and so gives nullopt.
  const size_t end = line.find_last_not_of(" \t\r\n\f");
  if (end == std::string_view::npos) return std::nullopt;
  line = line.substr(0, end + 1);
  size_t pos = 0;
  bool done = false;
  std::optional<std::string> keyword = NextKeywordToken(line, pos, done);
  // Leading white space yields an empty first token: for "  host web" the first call stops at
  // index 0 and skips both blanks, and the second reads host.
  if (keyword && keyword->empty()) keyword = NextKeywordToken(line, pos, done);
  if (!keyword || keyword->empty() || keyword->front() == '#' || done) return std::nullopt;
  std::string_view rest = line.substr(pos);
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(kConfigSpace)));
  auto args = SplitArguments(rest);
  if (!args || args->empty()) return std::nullopt;
  for (char& c : *keyword) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ConfigLine{std::move(*keyword), std::move(*args)};
}

// Whether a Host line names the host: one of its patterns is the name as
// plain text, ignoring letter case, and no "!" pattern excludes it.
bool HostLineNames(const std::vector<std::string>& patterns, std::string_view name) {
  bool named = false;
  // A negated match wins wherever it stands, so "work !work" doesn't name work. Wildcards aren't
  // expanded: "Host *" conflicts with the name * alone.
  for (std::string_view p : patterns) {
    const bool negated = p.starts_with('!');
    if (negated) p.remove_prefix(1);
    if (!base::EqualFold(p, name)) continue;
    if (negated) return false;
    named = true;
  }
  return named;
}

// Whether a Match line could apply to the name: a host or originalhost
// criterion lists it (any other criterion may hold too) and no negation
// rules it out. Criteria may be written "host=work" or "host = work".
bool MatchLineNames(const std::vector<std::string>& words, std::string_view name) {
  bool named = false, excluded = false;
  for (size_t i = 0; i < words.size();) {
    std::string criterion = words[i++];
    if (criterion.starts_with('#')) break;
    std::optional<std::string> arg;
    if (const size_t eq = criterion.find('='); eq != std::string::npos) {
      // "host=work" brings its argument along; after "host=" it stays unset and the next word is
      // taken.
      if (eq + 1 < criterion.size()) arg = criterion.substr(eq + 1);
      criterion.resize(eq);
    }
    const bool negated = criterion.starts_with('!');
    if (negated) criterion.erase(0, 1);
    // These criteria take no argument, so the next word is a criterion of its own.
    if (base::EqualFold(criterion, "all") || base::EqualFold(criterion, "canonical") ||
        base::EqualFold(criterion, "final")) {
      continue;
    }
    if (!arg) {
      // Covers "host = work", where "=" is a word by itself; in "host =work" the sign is cut from
      // the argument below.
      if (i < words.size() && words[i] == "=") i++;
      if (i == words.size()) break;
      arg = words[i++];
      if (arg->starts_with('=')) arg->erase(0, 1);
    }
    // The argument must be consumed before this skip, or the user name in "user host" would be
    // read as a host criterion.
    if (!base::EqualFold(criterion, "host") && !base::EqualFold(criterion, "originalhost")) {
      continue;
    }
    int listed = 0;  // 1: the name is in the list, -1: the list excludes it
    for (size_t start = 0; start <= arg->size();) {
      size_t comma = arg->find(',', start);
      if (comma == std::string::npos) comma = arg->size();
      std::string_view p = std::string_view(*arg).substr(start, comma - start);
      const bool negative = p.starts_with('!');
      if (negative) p.remove_prefix(1);
      if (base::EqualFold(p, name)) {
        // An exclusion is final: it replaces an earlier 1, and a later plain entry changes the
        // value only from 0.
        if (negative) listed = -1;
        if (listed == 0) listed = 1;
      }
      start = comma + 1;
    }
    // "!host work" and "host !work" both rule the name out, while "!host !work" changes neither
    // flag.
    if ((listed == 1 && negated) || (listed == -1 && !negated)) excluded = true;
    if (listed == 1 && !negated) named = true;
  }
  return named && !excluded;
}

// Splits at line feeds and leaves them out. Text that ends in one yields a last empty line, so
// joining the parts restores the text exactly. The views point into text, which must outlive them.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t lf = text.find('\n');
    out.push_back(text.substr(0, lf));
    if (lf == std::string_view::npos) return out;
    text.remove_prefix(lf + 1);
  }
}

}  // namespace

// Drops lines equal to include once both are trimmed, then joins the rest behind it. include must
// bring its own line feed, as none is added after it. A second run on the result changes nothing.
std::string WithIncludeFirst(std::string_view old_text, std::string_view include) {
  std::string out(include);
  if (old_text.empty()) return out;
  const std::string_view trimmed = base::TrimSpace(include);
  bool first = true;
  for (std::string_view line : Lines(old_text)) {
    if (base::TrimSpace(line) == trimmed) continue;
    // The flag marks the first kept line even when that line is empty, so blank lines at the top
    // survive.
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

InstallLock::InstallLock() : lock_(install_mu) {}

// Makes the directory or accepts an existing one, then checks what is there. lstat doesn't follow
// links, so a link to a directory is refused, as is any group or other permission bit. The parent
// must exist, so callers work from the outside in.
base::Status PrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::PathError("mkdir", dir, errno);
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) {
    return base::Errorf("unsafe native SSH directory: %s", dir);
  }
  return base::Ok();
}

// A missing file reads as empty text, so callers need no case for it. Group or other write
// permission is refused, but read permission is allowed. The limit is passed to the read as well,
// for a file that grows after the size check.
base::Result<std::string> ReadPrivate(const std::string& path) {
  auto f = base::OpenForRead(path, /*follow_symlink=*/false);
  if (!f) {
    if (base::Is(f.error(), base::ErrNotExist)) return std::string();
    if (base::Is(f.error(), base::ErrSymlink)) return UnsafeFile();
    return f.error();
  }
  if (!f->regular || (f->mode & 022) != 0 || f->size > kMaxUserConfig) return UnsafeFile();
  auto data = base::ReadOpened(*f, kMaxUserConfig);
  if (!data) {
    if (base::Is(data.error(), base::ErrTooLarge)) return UnsafeFile();
    return data.error();
  }
  return std::string(data->View().begin(), data->View().end());
}

base::Status WritePrivate(const std::string& path, std::string_view data) {
  // Called for its checks alone; the text it returns is dropped.
  TRY(ReadPrivate(path));
  return base::WriteFileAtomic(path, base::AsBytes(data),
                               {.mode = 0600, .temp_prefix = ".quarrix-"});
}

base::Result<Installed> Install(std::string_view config_path, std::string_view program_path,
                                std::string_view home) {
  const InstallLock held;
  return Install(held, config_path, program_path, home);
}

// The lock argument is a token that shows the caller holds install_mu, so a caller can change the
// configuration and install it in one locked step.
base::Result<Installed> Install(const InstallLock&, std::string_view config_path,
                                std::string_view program_path, std::string_view home) {
  if (!config_path.starts_with('/') || !program_path.starts_with('/') || !home.starts_with('/')) {
    return base::Error("native SSH setup requires absolute paths");
  }
  const std::string ssh_dir = base::JoinPath(home, ".ssh");
  const std::string managed_dir = base::JoinPath(ssh_dir, "quarrix");
  TRY(PrivateDir(ssh_dir));
  TRY(PrivateDir(managed_dir));
  TRY(PrivateDir(base::JoinPath(managed_dir, "cm")));
  Rendered r = TRY(Render(config_path, program_path, managed_dir));

  const std::string user_path = base::JoinPath(ssh_dir, "config");
  const std::string old_text = TRY(ReadPrivate(user_path));
  const std::string include = "Include " + TRY(IncludeQuote(r.ConfigPath)) + "\n";
  const std::string new_text = WithIncludeFirst(old_text, include);
  // A file that already begins with the Include line gets neither a backup nor a write.
  const bool user_unchanged = old_text.starts_with(include);
  std::string backup_path;
  if (!user_unchanged && !old_text.empty()) {
    // The name comes from the content: 6 digest bytes give 12 hex digits. The same old text maps
    // to the same backup file, so repeated installs don't pile up copies.
    const auto digest = tls::cryptoutil::Sha256(base::AsBytes(old_text));
    backup_path = base::JoinPath(
        managed_dir, "config.backup-" + base::HexEncode(base::ByteView(digest.data(), 6)));
  }
  // Every target is checked before the first write, so a planted link or
  // an unsafe file stops the install with nothing changed.
  TRY(ReadPrivate(r.ConfigPath));
  if (!backup_path.empty()) TRY(ReadPrivate(backup_path));

  // The order matters: the managed file exists before the user's file includes it, and the old
  // text is saved before it is replaced. If a step fails, the later ones don't run.
  TRY(WritePrivate(r.ConfigPath, r.Text));
  if (!user_unchanged) {
    if (!backup_path.empty()) TRY(WritePrivate(backup_path, old_text));
    TRY(WritePrivate(user_path, new_text));
  }
  return Installed{.ConfigPath = std::move(r.ConfigPath), .Entries = std::move(r.Entries)};
}

// Checks the lines of the user's own config and doesn't follow Include lines there. A missing file
// has no conflicts, and a file that ReadPrivate refuses is an error.
base::Status CheckUserName(std::string_view name, std::string_view home) {
  const std::string text = TRY(ReadPrivate(base::JoinPath(base::JoinPath(home, ".ssh"), "config")));
  const std::string_view wanted = base::TrimSpace(name);
  for (std::string_view line : Lines(text)) {
    const std::optional<ConfigLine> parsed = ParseConfigLine(line);
    if (!parsed) continue;
    if ((parsed->keyword == "host" && HostLineNames(parsed->args, wanted)) ||
        (parsed->keyword == "match" && MatchLineNames(parsed->args, wanted))) {
      return base::Error("SSH name conflicts with an existing user SSH host");
    }
  }
  return base::Ok();
}

}  // namespace quarrix::ownerssh
