/*
 * Pins down the exact text that goes to ssh for an argv, and the calls that are refused before ssh
 * is involved. The quoting and encoding helpers are compared with literals and with two small
 * separate implementations, a splitter for Windows command lines and a UTF-16 encoder. The wrapper
 * test builds its expected text with the real encoder, so it relies on the encoding test. A single
 * changed blank in the generated PowerShell has to be changed here too.
 */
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
    // Without this, the blank that ends the joined line in the round-trip test would add an empty
    // last argument.
    if (i == s.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
      // The run is counted before anything is written, because its meaning depends on whether a
      // quote follows.
      size_t n = 0;
      while (i < s.size() && s[i] == '\\') {
        n++;
        i++;
      }
      if (i < s.size() && s[i] == '"') {
        // Three backslashes and a quote give n = 3: one backslash, then a literal quote as 3 is
        // odd. Two and a quote give one backslash and switch quoting.
        arg.append(n / 2, '\\');
        if (n % 2 == 1) {
          arg.push_back('"');
        } else {
          quoted = !quoted;
        }
        i++;
      } else {
        // No quote follows, so the run stays whole. An unquoted blank after it is left in place
        // for the loop condition, which ends the argument there.
        arg.append(n, '\\');
        if (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) arg.push_back(s[i++]);
      }
    }
    // An argument written as a bare pair of quotes arrives here empty and still counts; empty
    // values survive the round trip this way.
    out.push_back(arg);
  }
  return out;
}

// Writes the low byte of each unit first, so "A" becomes 41 00 before the Base64 step. Characters
// beyond U+FFFF are already two units in the u"" literals.
std::string Utf16Base64(std::u16string_view s) {
  base::Bytes b;
  for (char16_t u : s) {
    b.push_back(static_cast<uint8_t>(u & 0xFF));
    b.push_back(static_cast<uint8_t>(u >> 8));
  }
  return base::Base64Encode(b);
}

// A quote inside a value closes the single quotes, adds a double-quoted ' and opens them again. An
// empty value must stay visible as '' or the program would lose an argument.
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
  for (const auto& c : cases) {
    auto got = RemoteArgv(c.argv, false);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Line, c.want);
    EXPECT_EQ(got->Input, "");
  }

  struct Bound {
    std::string name;
    std::vector<std::string> argv;
    std::string err;  // empty: accepted
  };
  // Each limit is tried at its last accepted and first refused value. The NUL case needs the
  // explicit length 3, since a string built from the bare literal would end at "a".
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
  // The backslash before the quote is doubled and the quote gets one of its own, which makes three
  // in a row.
  EXPECT_EQ(WindowsArg("a\\\"b"), "\"a\\\\\\\"b\"");
  // A trailing backslash is doubled, or it would escape the closing quote and join this argument
  // to the next.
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

  // The bytes are 41 00 62 00: the first three encode as QQBi, the last as AA==.
  EXPECT_EQ(EncodePowerShell("Ab"), "QQBiAA==");
  // U+1F600 needs a surrogate pair, so a converter that handled only single units would fail here.
  EXPECT_EQ(EncodePowerShell("\xf0\x9f\x98\x80"), Utf16Base64(u"\U0001F600"));
  EXPECT_EQ(EncodePowerShell("a\xffz"), Utf16Base64(u"a\uFFFDz"));
}

// PowerShell ends a single-quoted string at any of five characters; each is
// doubled, and nothing else changes.
TEST(PowerShellQuoteTest, EveryQuoteCharacterDoubled) {
  // Double quotes, backticks and $ stay as they are, being literal inside single quotes. The last
  // two cases hold broken UTF-8: a cut sequence is copied unchanged, and a stray lead byte must
  // not hide the quote character after it.
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"it's", "'it''s'"},
      {"‘a’ ‚b‛", "'‘‘a’’ ‚‚b‛‛'"},
      {"https://relay’$(calc.exe)’.example/ws", "'https://relay’’$(calc.exe)’’.example/ws'"},
      {"“double” „quotes‟ ` $x", "'“double” „quotes‟ ` $x'"},
      {"cut \xE2\x80", "'cut \xE2\x80'"},
      {"\xF0\xE2\x80\x99", "'\xF0\xE2\x80\x99\xE2\x80\x99'"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(PowerShellQuote(value), want) << value;
}

// Every Windows vector gets the same short line, which runs its standard
// input; the input is the wrapper that starts the program, and a PowerShell
// -Command script rides in it once, for the program's own standard input.
TEST(RemoteArgvTest, WindowsWrapper) {
  // Reads the input to its end as bytes and decodes them as UTF-8 itself, so the console's input
  // encoding has no influence on the script. It serves twice, for the wrapper and for a -Command
  // script.
  const std::string run_input =
      "$i=[Console]::OpenStandardInput(); $m=[IO.MemoryStream]::new(); $i.CopyTo($m); "
      "& ([ScriptBlock]::Create([Text.UTF8Encoding]::new($false).GetString($m.ToArray())))";
  const std::string line =
      "powershell.exe -NoProfile -NonInteractive -OutputFormat Text -EncodedCommand " +
      EncodePowerShell(run_input);
  // The program and args parameters are finished PowerShell literals. Both output copies start
  // before the script is written; otherwise a program that fills an output pipe while the wrapper
  // is still writing could block them both.
  auto wrapper = [](const std::string& program, const std::string& args,
                    const std::string& script) {
    std::string w =
        "$ErrorActionPreference='Stop'; $p=[Diagnostics.Process]::new(); "
        "$p.StartInfo.FileName=" +
        program + "; $p.StartInfo.Arguments=" + args +
        "; $p.StartInfo.UseShellExecute=$false; $p.StartInfo.RedirectStandardInput=$true; "
        "$p.StartInfo.RedirectStandardOutput=$true; $p.StartInfo.RedirectStandardError=$true; "
        "if (-not $p.Start()) { exit 255 }; "
        "$o=$p.StandardOutput.BaseStream.CopyToAsync([Console]::OpenStandardOutput()); "
        "$e=$p.StandardError.BaseStream.CopyToAsync([Console]::OpenStandardError()); ";
    // A program may exit without reading its input. Catching the IOException lets the wrapper go
    // on to report that program's exit code.
    if (!script.empty()) {
      w += "try { $s=[Text.UTF8Encoding]::new($false).GetBytes(" + script +
           "); $p.StandardInput.BaseStream.Write($s, 0, $s.Length) } catch [IO.IOException] { }; ";
    }
    // Closing the input gives the reader its end of file, without which run_input's CopyTo would
    // not return. Both copies are awaited before the exit so that the last output is not cut off.
    return w +
           "try { $p.StandardInput.Close() } catch [IO.IOException] { }; $p.WaitForExit(); "
           "$null=$o.GetAwaiter().GetResult(); $null=$e.GetAwaiter().GetResult(); "
           "exit $p.ExitCode";
  };
  const std::string prefix =
      "[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false); "
      "$OutputEncoding=[Console]::OutputEncoding; ";
  const std::string encoded = "\"-EncodedCommand\" \"" + EncodePowerShell(run_input) + "\"";
  struct Case {
    std::vector<std::string> argv;
    std::string program, args, script;  // as the wrapper writes them
  };
  // The name matches by its last path part and in any case, as PWSH.EXE shows. With two values
  // after -Command there is no single script to move, so they stay ordinary arguments. Arguments
  // are quoted twice, by the Windows rules and then as one PowerShell literal.
  const Case cases[] = {
      {{"powershell", "-NoProfile", "-Command", "Get-Date"},
       "'powershell'",
       "'\"-NoProfile\" " + encoded + "'",
       "'" + prefix + "Get-Date'"},
      {{"C:\\Tools\\PWSH.EXE", "-command", "'it’s'"},
       "'C:\\Tools\\PWSH.EXE'",
       "'" + encoded + "'",
       "'" + prefix + "''it’’s'''"},
      {{"pwsh", "-Command", "x", "y"}, "'pwsh'", "'\"-Command\" \"x\" \"y\"'", ""},
      {{"cmd.exe", "/c", "it's ‘a’ ‚b‛"}, "'cmd.exe'", "'\"/c\" \"it''s ‘‘a’’ ‚‚b‛‛\"'", ""},
      // An invalid byte reaches the device as U+FFFD, as counted here.
      {{"powershell.exe", "-Command", "echo a\xff"},
       "'powershell.exe'",
       "'" + encoded + "'",
       "'" + prefix + "echo a\xef\xbf\xbd'"},
  };
  for (const auto& c : cases) {
    auto got = RemoteArgv(c.argv, true);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Line, line);
    EXPECT_EQ(got->Input, wrapper(c.program, c.args, c.script));
  }
  EXPECT_LE(line.size(), 8191u) << "cmd.exe's limit";

  // The started program's command line: its quoted name, a blank and the
  // arguments, within CreateProcess's 32,767 characters with the final NUL.
  auto two = [](size_t n) {
    // The length is 3 for the quoted name, 1 blank, n + 2, 1 blank, n + 2 and the NUL, or 2n + 10.
    // That is 32,766 for n = 16378 and 32,768 for 16379. Both stay under the 16,384 bytes allowed
    // per value, so only the total can refuse them.
    return std::vector<std::string>{"p", std::string(n, 'a'), std::string(n, 'a')};
  };
  EXPECT_TRUE(RemoteArgv(two(16378), true));
  auto over = RemoteArgv(two(16379), true);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(),
            "remote command line exceeds the 32,767 characters Windows allows");
  EXPECT_TRUE(RemoteArgv(two(16379), false)) << "no such limit for a POSIX shell";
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
  // Each case has one thing wrong: the switch, the alias, the user or the argv.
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
    // The missing detail tells a caller that the command cannot have run, so a retry cannot run it
    // twice.
    EXPECT_FALSE(base::As<ExecutionError>(out.Err.error()));
  }
  // The whole remote command is one argument. Host keys are looked up under the alias, because the
  // address is only the tunnel's loopback end.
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
