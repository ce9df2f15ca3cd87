#include "internal/ownerssh/exec.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/encoding.h"
#include "internal/ownerssh/internal.h"
#include "internal/ownerssh/test_support.h"

namespace quarrix::ownerssh {
namespace {

// The Windows command-line parser's rules for one argument string, written
// from its documentation: blanks separate arguments outside quotes; 2n
// backslashes before a quote give n and the quote toggles quoting; 2n+1 give
// n and a literal quote; other backslashes are literal.
std::vector<std::string> WindowsSplit(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
    if (i == s.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
      size_t n = 0;
      while (i < s.size() && s[i] == '\\') {
        n++;
        i++;
      }
      if (i < s.size() && s[i] == '"') {
        arg.append(n / 2, '\\');
        if (n % 2 == 1) {
          arg.push_back('"');
        } else {
          quoted = !quoted;
        }
        i++;
      } else {
        arg.append(n, '\\');
        if (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) arg.push_back(s[i++]);
      }
    }
    out.push_back(arg);
  }
  return out;
}

std::string Utf16Base64(std::u16string_view s) {
  base::Bytes b;
  for (char16_t u : s) {
    b.push_back(static_cast<uint8_t>(u & 0xFF));
    b.push_back(static_cast<uint8_t>(u >> 8));
  }
  return base::Base64Encode(b);
}

TEST(RemoteArgvTest, Posix) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  const Case cases[] = {
      {{"uname", "-a"}, "exec 'uname' '-a'"},
      {{"echo", "it's"}, "exec 'echo' 'it'\"'\"'s'"},
      {{"printf", ""}, "exec 'printf' ''"},
  };
  for (const auto& c : cases) EXPECT_EQ(*RemoteArgv(c.argv, false), c.want);

  struct Bound {
    std::string name;
    std::vector<std::string> argv;
    std::string err;  // empty: accepted
  };
  const Bound bounds[] = {
      {"empty", {}, "exec argv must contain 1 to 64 values"},
      {"64 values", std::vector<std::string>(64, "x"), ""},
      {"65 values", std::vector<std::string>(65, "x"), "exec argv must contain 1 to 64 values"},
      {"16,384 bytes", {"echo", std::string(16384, 'a')}, ""},
      {"16,385 bytes", {"echo", std::string(16385, 'a')}, "invalid remote argument"},
      {"NUL", {"echo", std::string("a\0b", 3)}, "invalid remote argument"},
  };
  for (const auto& b : bounds) {
    SCOPED_TRACE(b.name);
    for (bool windows : {false, true}) {
      auto got = RemoteArgv(b.argv, windows);
      EXPECT_EQ(got ? "" : got.error().Message(), b.err);
    }
  }
}

TEST(RemoteArgvTest, WindowsArgAndEncoding) {
  EXPECT_EQ(WindowsArg("a\\\"b"), "\"a\\\\\\\"b\"");
  EXPECT_EQ(WindowsArg("dir\\"), "\"dir\\\\\"");
  EXPECT_EQ(WindowsArg(""), "\"\"");
  EXPECT_EQ(WindowsArg("a\xff"), "\"a\xef\xbf\xbd\"");
  // Each value survives the parser's rules unchanged.
  const std::vector<std::string> values = {
      "plain", "a b", "", "\"", "\\", "a\\\\\"b", "trail\\\\", "C:\\Program Files\\x\\",
      "\t",    "é ü"};
  std::string line;
  for (const auto& v : values) line += WindowsArg(v) + " ";
  EXPECT_EQ(WindowsSplit(line), values);

  EXPECT_EQ(EncodePowerShell("Ab"), "QQBiAA==");
  EXPECT_EQ(EncodePowerShell("\xf0\x9f\x98\x80"), Utf16Base64(u"\U0001F600"));
  EXPECT_EQ(EncodePowerShell("a\xffz"), Utf16Base64(u"a\uFFFDz"));
}

// The wrapper around each vector, decoded back: the argument string it
// carries, and whether -Command became -EncodedCommand.
TEST(RemoteArgvTest, WindowsWrapper) {
  const std::string prefix =
      "powershell.exe -NoProfile -NonInteractive -OutputFormat Text -EncodedCommand ";
  auto wrap = [&](const std::string& program, const std::string& args) {
    auto q = [](std::string s) {
      std::string o = "'";
      for (char c : s) {
        o += c;
        if (c == '\'') o += '\'';
      }
      return o + "'";
    };
    return prefix +
           EncodePowerShell(
               "$ErrorActionPreference='Stop'; $p=[Diagnostics.Process]::new(); "
               "$p.StartInfo.FileName=" +
               q(program) + "; $p.StartInfo.Arguments=" + q(args) +
               "; $p.StartInfo.UseShellExecute=$false; $p.StartInfo.RedirectStandardInput=$true; "
               "$p.StartInfo.RedirectStandardOutput=$true; "
               "$p.StartInfo.RedirectStandardError=$true; "
               "if (-not $p.Start()) { exit 255 }; $p.StandardInput.Close(); "
               "$o=$p.StandardOutput.BaseStream.CopyToAsync([Console]::OpenStandardOutput()); "
               "$e=$p.StandardError.BaseStream.CopyToAsync([Console]::OpenStandardError()); "
               "$p.WaitForExit(); $null=$o.GetAwaiter().GetResult(); "
               "$null=$e.GetAwaiter().GetResult(); exit $p.ExitCode");
  };
  const std::string encoded_date = EncodePowerShell(
      "[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false); "
      "$OutputEncoding=[Console]::OutputEncoding; Get-Date");
  struct Case {
    std::vector<std::string> argv;
    std::string program, args;
  };
  const Case cases[] = {
      {{"powershell", "-NoProfile", "-Command", "Get-Date"},
       "powershell",
       "\"-NoProfile\" \"-EncodedCommand\" \"" + encoded_date + "\""},
      {{"C:\\Tools\\PWSH.EXE", "-command", "Get-Date"},
       "C:\\Tools\\PWSH.EXE",
       "\"-EncodedCommand\" \"" + encoded_date + "\""},
      {{"pwsh", "-Command", "x", "y"}, "pwsh", "\"-Command\" \"x\" \"y\""},
      {{"cmd.exe", "/c", "it's"}, "cmd.exe", "\"/c\" \"it's\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*RemoteArgv(c.argv, true), wrap(c.program, c.args));
  }
}

// Refusals that come before the audit record, the tunnel and ssh.
TEST(ExecuteTest, RefusedBeforeAnything) {
  testing::Fixture f;
  f.Write();
  auto cfg = adminconfig::Load(f.ConfigPath);
  ASSERT_TRUE(cfg);
  auto resolved = cfg->Resolve(f.Devices[0].Instance());
  ASSERT_TRUE(resolved);
  auto client = admincore::New(resolved->Client);
  ASSERT_TRUE(client) << client.error().Message();
  const std::string unavailable =
      "owner-unavailable: valid Owner account and SSH host pin required";
  struct Case {
    ForwardOptions opts;
    std::vector<std::string> argv;
    std::string want;
  };
  const Case cases[] = {
      {{.Enabled = false, .HostAlias = "web", .User = "root"}, {"true"}, unavailable},
      {{.Enabled = true, .HostAlias = "-web", .User = "root"}, {"true"}, unavailable},
      {{.Enabled = true, .HostAlias = "web", .User = "9root"}, {"true"}, unavailable},
      {{.Enabled = true, .HostAlias = "web", .User = "root"},
       {},
       "exec argv must contain 1 to 64 values"},
  };
  for (const auto& c : cases) {
    auto out =
        Execute(base::Context::Background(), *client, c.opts, false, c.argv, nullptr, nullptr);
    ASSERT_FALSE(out.Err);
    EXPECT_EQ(out.Err.error().Message(), c.want);
    EXPECT_FALSE(base::As<ExecutionError>(out.Err.error()));
  }
  const std::vector<std::string> want_args = {"-F",
                                              "/dev/null",
                                              "-T",
                                              "-o",
                                              "StrictHostKeyChecking=yes",
                                              "-o",
                                              "BatchMode=yes",
                                              "-o",
                                              "PasswordAuthentication=no",
                                              "-o",
                                              "KbdInteractiveAuthentication=no",
                                              "-o",
                                              "ForwardAgent=no",
                                              "-o",
                                              "HostKeyAlias=web",
                                              "-o",
                                              "HostName=127.0.0.1",
                                              "-o",
                                              "ProxyCommand=none",
                                              "-o",
                                              "ProxyJump=none",
                                              "-o",
                                              "ControlPath=none",
                                              "-o",
                                              "ConnectTimeout=15",
                                              "-p",
                                              "2222",
                                              "root@127.0.0.1",
                                              "exec 'true'"};
  EXPECT_EQ(ExecSSHArgs("web", "root", 2222, "exec 'true'"), want_args);
  EXPECT_EQ(want_args.size(), 29u);
  EXPECT_EQ(AuditRequestID(base::Context::Background()), "");
  EXPECT_EQ(AuditRequestID(WithAuditRequestID(base::Context::Background(), "abc")), "abc");
  const base::Error cause("boom");
  const base::Error wrapped = MakeExecutionError(cause);
  EXPECT_EQ(wrapped.Message(), "boom");
  EXPECT_TRUE(base::Is(wrapped, cause));
  EXPECT_TRUE(base::As<ExecutionError>(wrapped)->MayHaveRun);
}

}  // namespace
}  // namespace quarrix::ownerssh
