// Installing the managed configuration under the user's ~/.ssh.
#include <sys/stat.h>

#include <cerrno>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json_fold.h"
#include "internal/base/strings.h"
#include "internal/ownerssh/internal.h"
#include "internal/ownerssh/ownerssh.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::ownerssh {

namespace {

std::mutex install_mu;

base::Error UnsafeFile() { return base::Error("unsafe SSH config type, permissions or size"); }

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t i = 0;
  while (true) {
    i = line.find_first_not_of(kSpace, i);
    if (i == std::string_view::npos) break;
    size_t end = line.find_first_of(kSpace, i);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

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

std::string WithIncludeFirst(std::string_view old_text, std::string_view include) {
  std::string out(include);
  if (old_text.empty()) return out;
  const std::string_view trimmed = base::TrimSpace(include);
  bool first = true;
  for (std::string_view line : Lines(old_text)) {
    if (base::TrimSpace(line) == trimmed) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

InstallLock::InstallLock() : lock_(install_mu) {}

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
  TRY(ReadPrivate(path));
  return base::WriteFileAtomic(path, base::AsBytes(data),
                               {.mode = 0600, .temp_prefix = ".quarrix-"});
}

base::Result<Installed> Install(std::string_view config_path, std::string_view program_path,
                                std::string_view home) {
  const InstallLock held;
  return Install(held, config_path, program_path, home);
}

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
  const bool user_unchanged = old_text.starts_with(include);
  std::string backup_path;
  if (!user_unchanged && !old_text.empty()) {
    const auto digest = tls::cryptoutil::Sha256(base::AsBytes(old_text));
    backup_path = base::JoinPath(
        managed_dir, "config.backup-" + base::HexEncode(base::ByteView(digest.data(), 6)));
  }
  // Every target is checked before the first write, so a planted link or
  // an unsafe file stops the install with nothing changed.
  TRY(ReadPrivate(r.ConfigPath));
  if (!backup_path.empty()) TRY(ReadPrivate(backup_path));

  TRY(WritePrivate(r.ConfigPath, r.Text));
  if (!user_unchanged) {
    if (!backup_path.empty()) TRY(WritePrivate(backup_path, old_text));
    TRY(WritePrivate(user_path, new_text));
  }
  return Installed{.ConfigPath = std::move(r.ConfigPath), .Entries = std::move(r.Entries)};
}

base::Status CheckUserName(std::string_view name, std::string_view home) {
  const std::string text = TRY(ReadPrivate(base::JoinPath(base::JoinPath(home, ".ssh"), "config")));
  const std::string_view wanted = base::TrimSpace(name);
  for (std::string_view line : Lines(text)) {
    const auto fields = Fields(line);
    if (fields.size() < 2 || !base::EqualFold(fields[0], "host")) continue;
    for (size_t i = 1; i < fields.size(); i++) {
      if (base::EqualFold(fields[i], wanted)) {
        return base::Error("SSH name conflicts with an existing user SSH host");
      }
    }
  }
  return base::Ok();
}

}  // namespace quarrix::ownerssh
