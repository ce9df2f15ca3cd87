/*
 * Runs one command on a device over ssh through a temporary loopback tunnel and returns its exit
 * code. Execute checks the options, has RemoteArgv turn the argument list into a command line,
 * records the start, opens the tunnel, runs ssh and records the outcome. For POSIX devices the
 * line holds the quoted arguments; for Windows it is a fixed PowerShell command, and the real work
 * travels as a script on standard input. Errors marked MayHaveRun separate runs with an unknown
 * outcome from those that never started.
 */
#include "internal/ownerssh/exec.h"

#include <algorithm>
#include <cctype>

#include "internal/adminconfig/adminconfig.h"
#include "internal/base/encoding.h"
#include "internal/base/ipaddr.h"
#include "internal/base/json_fold.h"
#include "internal/base/json_utf8.h"
#include "internal/base/process.h"
#include "internal/base/scope.h"
#include "internal/ownerssh/internal.h"

namespace quarrix::ownerssh {

namespace {

const base::ContextKey<std::string> kAuditRequestID;

constexpr size_t kMaxArgs = 64;
// Counted in bytes for a single argument, before quoting or encoding makes it longer.
constexpr size_t kMaxArg = 16384;
constexpr auto kExecTunnelDuration = std::chrono::minutes(30);

// The $false asks for UTF-8 without a byte order mark, which would otherwise appear in the output.
constexpr std::string_view kPowerShellPrefix =
    "[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false); "
    "$OutputEncoding=[Console]::OutputEncoding; ";

// What both PowerShell processes are told on their command lines: run
// whatever standard input holds. Scripts travel there, since cmd.exe (the
// Windows OpenSSH server's default shell) cuts a line at 8,191 characters
// and CreateProcess at 32,767.
constexpr std::string_view kRunStandardInput =
    "$i=[Console]::OpenStandardInput(); $m=[IO.MemoryStream]::new(); $i.CopyTo($m); "
    "& ([ScriptBlock]::Create([Text.UTF8Encoding]::new($false).GetString($m.ToArray())))";

// CreateProcess takes at most 32,767 UTF-16 units, the final NUL included.
constexpr size_t kMaxWindowsCommandLine = 32766;

// The next character of s at i; an invalid byte is U+FFFD of width one.
char32_t NextRune(std::string_view s, size_t& i) {
  const base::DecodedRune r = base::DecodeRune(s, i);
  i += r.size;
  return r.rune;
}

// s with every invalid byte as U+FFFD, so that the device decodes exactly
// the characters counted here.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) base::AppendRune(out, NextRune(s, i));
  return out;
}

// Windows counts UTF-16 units, so a character from U+10000 up takes two and any other one,
// including the U+FFFD put in for an invalid byte.
size_t UTF16Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) n += NextRune(s, i) >= 0x10000 ? 2 : 1;
  return n;
}

// Compares the last path component without regard to case and takes both slashes, so
// "C:\Tools\PWSH.EXE" matches and "my-pwsh" does not.
bool IsPowerShell(std::string_view program) {
  std::string p(program);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::transform(p.begin(), p.end(), p.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string base = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
  return base == "powershell.exe" || base == "powershell" || base == "pwsh.exe" || base == "pwsh";
}

}  // namespace

// Wraps the cause and adds a detail telling callers that the command may have had effects, so
// repeating it is not known to be harmless.
base::Error MakeExecutionError(const base::Error& cause) {
  return base::Errorf("%w", cause).WithDetail(ExecutionError{.MayHaveRun = true});
}

base::Context WithAuditRequestID(const base::Context& ctx, std::string id) {
  return ctx.WithValue(kAuditRequestID, std::move(id));
}

std::string AuditRequestID(const base::Context& ctx) {
  const std::string* id = ctx.Value(kAuditRequestID);
  return id != nullptr ? *id : std::string();
}

// Quotes one argument by the rules Windows programs use to split their command line. Backslashes
// are special just before a double quote, so they are counted and written once the next character
// is known.
std::string WindowsArg(std::string_view value) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (size_t i = 0; i < value.size();) {
    const char32_t r = NextRune(value, i);
    if (r == '\\') {
      backslashes++;
      continue;
    }
    if (r == '"') {
      // Doubled, plus one to escape the quote: a\"b has one backslash before the quote and gets 1
      // * 2 + 1 = 3.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    base::AppendRune(out, r);
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

// Gives Base64 over UTF-16 with the low byte first, the form -EncodedCommand takes.
std::string EncodePowerShell(std::string_view text) {
  base::Bytes utf16;
  auto unit = [&](uint32_t u) {
    utf16.push_back(static_cast<uint8_t>(u & 0xFF));
    utf16.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (size_t i = 0; i < text.size();) {
    const char32_t r = NextRune(text, i);
    // Characters above U+FFFF become a surrogate pair: U+1F600 leaves v = 0xF600, which gives
    // 0xD83D and 0xDE00.
    if (r >= 0x10000) {
      const uint32_t v = r - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(r);
    }
  }
  return base::Base64Encode(utf16);
}

base::Result<RemoteCommand> RemoteArgv(std::vector<std::string> argv, bool windows) {
  if (argv.empty() || argv.size() > kMaxArgs) {
    return base::Error("exec argv must contain 1 to 64 values");
  }
  for (const std::string& a : argv) {
    if (a.size() > kMaxArg || a.find('\0') != std::string::npos) {
      return base::Error("invalid remote argument");
    }
  }
  if (!windows) {
    // The remote shell is replaced by the program, so ssh reports the program's own exit status.
    std::string line = "exec";
    for (const std::string& a : argv) line += " " + ShellQuote(a);
    return RemoteCommand{.Line = std::move(line)};
  }
  const size_t n = argv.size();
  std::string script;  // the started PowerShell's, on its standard input
  // Just the form where -Command is followed by one last argument is rewritten. That script moves
  // to standard input, so its length no longer counts towards the command line.
  if (IsPowerShell(argv[0]) && n >= 3 && base::EqualFold(argv[n - 2], "-Command")) {
    script = std::string(kPowerShellPrefix) + argv[n - 1];
    argv[n - 2] = "-EncodedCommand";
    argv[n - 1] = EncodePowerShell(kRunStandardInput);
  }
  std::string args;
  for (size_t i = 1; i < n; i++) {
    if (i > 1) args += ' ';
    args += WindowsArg(argv[i]);
  }
  // The runtime writes the program's name in double quotes before them.
  if (UTF16Length(argv[0]) + 3 + UTF16Length(args) > kMaxWindowsCommandLine) {
    return base::Error("remote command line exceeds the 32,767 characters Windows allows");
  }
  // Both output copies start before any input is written. Otherwise a program that fills its
  // output pipe while its input is still being sent would block, and so would the wrapper.
  std::string wrapper =
      "$ErrorActionPreference='Stop'; $p=[Diagnostics.Process]::new(); $p.StartInfo.FileName=" +
      PowerShellQuote(argv[0]) + "; $p.StartInfo.Arguments=" + PowerShellQuote(args) +
      "; $p.StartInfo.UseShellExecute=$false; $p.StartInfo.RedirectStandardInput=$true; "
      "$p.StartInfo.RedirectStandardOutput=$true; $p.StartInfo.RedirectStandardError=$true; "
      "if (-not $p.Start()) { exit 255 }; "
      "$o=$p.StandardOutput.BaseStream.CopyToAsync([Console]::OpenStandardOutput()); "
      "$e=$p.StandardError.BaseStream.CopyToAsync([Console]::OpenStandardError()); ";
  if (!script.empty()) {
    // A program that ends without reading its input still has its exit code reported.
    wrapper += "try { $s=[Text.UTF8Encoding]::new($false).GetBytes(" + PowerShellQuote(script) +
               "); $p.StandardInput.BaseStream.Write($s, 0, $s.Length) } catch [IO.IOException] "
               "{ }; ";
  }
  // Closing the input lets a program that reads to the end finish. Both copies are awaited after
  // the exit, so the last output isn't lost.
  wrapper +=
      "try { $p.StandardInput.Close() } catch [IO.IOException] { }; $p.WaitForExit(); "
      "$null=$o.GetAwaiter().GetResult(); $null=$e.GetAwaiter().GetResult(); exit $p.ExitCode";
  return RemoteCommand{
      .Line = "powershell.exe -NoProfile -NonInteractive -OutputFormat Text -EncodedCommand " +
              EncodePowerShell(kRunStandardInput),
      .Input = ValidUTF8(wrapper)};
}

// The options rule out prompts, so a missing key or pin fails instead of waiting. The connection
// goes to the tunnel's loopback port, while the host key is looked up under the alias.
std::vector<std::string> ExecSSHArgs(std::string_view host_alias, std::string_view user,
                                     uint16_t port, std::string_view remote) {
  // clang-format off
  return {"-F", "/dev/null",
          "-T",
          "-o", "StrictHostKeyChecking=yes",
          "-o", "BatchMode=yes",
          "-o", "PasswordAuthentication=no",
          "-o", "KbdInteractiveAuthentication=no",
          "-o", "ForwardAgent=no",
          "-o", "HostKeyAlias=" + std::string(host_alias),
          "-o", "HostName=127.0.0.1",
          "-o", "ProxyCommand=none",
          "-o", "ProxyJump=none",
          "-o", "ControlPath=none",
          "-o", "ConnectTimeout=15",
          "-p", std::to_string(port),
          std::string(user) + "@127.0.0.1",
          std::string(remote)};
  // clang-format on
}

ExecOutcome Execute(const base::Context& ctx, const admincore::Client& client,
                    const ForwardOptions& opts, bool windows, const std::vector<std::string>& argv,
                    base::Writer* stdout_writer, base::Writer* stderr_writer) {
  if (!opts.Enabled || !adminconfig::ValidOwnerHostAlias(opts.HostAlias) ||
      !adminconfig::ValidOwnerUser(opts.User)) {
    return {0, base::Error("owner-unavailable: valid Owner account and SSH host pin required")};
  }
  // Built before the start is recorded, so an argument list that is refused leaves no audit entry.
  auto remote = RemoteArgv(argv, windows);
  if (!remote) return {0, remote.error()};
  std::string request_id = AuditRequestID(ctx);
  if (request_id.empty()) {
    auto fresh = base::RandomHex(16);
    if (!fresh) return {0, fresh.error()};
    request_id = *fresh;
  }
  // Nothing runs unless the start could be recorded.
  if (auto st = client.RecordOwnerAccess(request_id, "exec", "started"); !st) return {0, st};

  // A lambda, so that its early returns still reach the closing record below, by which time the
  // tunnel is shut.
  ExecOutcome out = [&]() -> ExecOutcome {
    auto tunnel = client.StartTunnel(ctx, "127.0.0.1:0", kOwnerSSHTarget, kExecTunnelDuration);
    if (!tunnel) return {0, tunnel.error()};
    // Closed, and its serving task ended, on every way out.
    base::ScopeExit close_tunnel([&] {
      base::IgnoreError((*tunnel)->Close());
      base::IgnoreError((*tunnel)->Wait());
    });
    auto listen = base::ParseIPPort((*tunnel)->Info().Listen);
    if (!listen) return {0, listen.error()};
    base::BufferReader input(base::AsBytes(remote->Input));
    auto proc = base::Process::Start(
        ctx,
        base::Command{.Path = "ssh",
                      .Args = ExecSSHArgs(opts.HostAlias, opts.User, listen->port, remote->Line),
                      .Stdin = remote->Input.empty() ? nullptr : &input,
                      .Stdout = stdout_writer,
                      .Stderr = stderr_writer});
    if (!proc) return {0, proc.error()};
    const base::Status waited = proc->Wait();
    // Checked first, since a cancelled context stops ssh and the caller should see the
    // cancellation, not the resulting signal.
    if (auto err = ctx.Err()) return {0, MakeExecutionError(*err)};
    // A remote exit code such as 3 is a result, not an error. ssh uses 255 for its own failures,
    // so a program that itself exits with 255 can't be told apart and is reported as an error.
    if (proc->Signal() == 0 && proc->ExitCode() >= 0 && proc->ExitCode() != 255 &&
        (waited || base::As<base::ExitError>(waited.error()))) {
      return {proc->ExitCode(), base::Ok()};
    }
    // Exit status 255 (ssh's own failure), a signal or a failed copy.
    return {0, MakeExecutionError(waited.error())};
  }();

  // A nonzero exit code is recorded as failed even though Err is Ok.
  const bool completed = out.Err && out.ExitCode == 0;
  if (auto st = client.RecordOwnerAccess(request_id, "exec", completed ? "completed" : "failed");
      !st) {
    // A failed closing record turns even a successful run into an error, joined with the earlier
    // error if there was one.
    out.Err = MakeExecutionError(out.Err ? st.error() : base::Join(out.Err.error(), st.error()));
  }
  return out;
}

}  // namespace quarrix::ownerssh
