#include "internal/desktopai/redact.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/desktopai/client.h"

namespace quarrix::desktopai {
namespace {

const std::string M(kRedactionMarker);

TEST(ModelText, RedactsCredentialsAndLeavesNearMisses) {
  struct Case {
    const char* name;
    std::string in;
    std::string key;
    std::string want;
    int count;
  };
  const std::string pad(4 * 1024 * 1024, 'p');
  const Case cases[] = {
      {"json member", R"({"user":"u","password":"hunter22"})", "",
       R"({"password":")" + M + R"(","user":"u"})", 1},
      {"json empty value", R"({"password":""})", "", R"({"password":""})", 0},
      {"json number value", R"({"password":12})", "", R"({"password":12})", 0},
      {"json nested object", R"({"password":{"a":"b"}})", "",
       R"({"password":{"a":")" + M + R"("}})", 1},
      {"json dash and case", R"({"API-Key":"abc","Client_Secret":"def"})", "",
       R"({"API-Key":")" + M + R"(","Client_Secret":")" + M + R"("})", 2},
      {"json name containing one", R"({"secret_hint":"abc"})", "", R"({"secret_hint":"abc"})", 0},
      {"json marker kept", R"({"token":")" + M + R"("})", "", R"({"token":")" + M + R"("})", 0},
      {"json in a json string", R"({"output":"{\"password\":\"pw1\"}"})", "",
       R"({"output":"{\"password\":\")" + M + R"(\"}"})", 1},
      {"json re-encoded html safe", R"({"password":"x","note":"<a&b>"})", "",
       R"({"note":"\u003ca\u0026b\u003e","password":")" + M + R"("})", 1},
      {"json numbers as written", R"([1.50,{"token":"t"}])", "",
       R"([1.50,{"token":")" + M + R"("}])", 1},
      {"json member in text", R"(config: {"token": "abc"} trailing)", "",
       R"(config: {"token": ")" + M + R"("} trailing)", 1},
      {"bearer 7", "token was Bearer abcdefg ok", "", "token was Bearer abcdefg ok", 0},
      {"bearer 8", "sent bearer abcdefgh== now", "", "sent " + M + " now", 1},
      {"pem with end", "a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\nb",
       "", "a\n" + M + "\nb", 1},
      {"pem without end", "a\n-----BEGIN PRIVATE KEY-----\nMIIE\nmore", "", "a\n" + M, 1},
      {"two pem blocks",
       "-----BEGIN EC PRIVATE KEY-----\nx\n-----END EC PRIVATE KEY-----\nmid\n"
       "-----BEGIN PRIVATE KEY-----\ny\n-----END PRIVATE KEY-----",
       "", M + "\nmid\n" + M, 2},
      {"public key kept", "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----", "",
       "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----", 0},
      {"export", "export DB_PASSWORD=s3cr3t\nnext", "", "export DB_PASSWORD=" + M + "\nnext", 1},
      {"lower case assignment", "  aws_secret_access_key = AKIAxyz", "",
       "  aws_secret_access_key = " + M, 1},
      {"assignment marker kept", "TOKEN=" + M, "", "TOKEN=" + M, 0},
      {"url credentials", "git clone https://bob:pa55@example.com/r.git", "",
       "git clone https://" + M + "@example.com/r.git", 1},
      {"api key thrice", "k=sk-test-123456 sk-test-123456;sk-test-123456", "sk-test-123456",
       "k=" + M + " " + M + ";" + M, 3},
      {"key as a member name", R"({"sk-test-123456":"x","token":"t"})", "sk-test-123456",
       R"({")" + M + R"(":"x","token":")" + M + R"("})", 2},
      {"kubeconfig",
       "users:\n- name: admin\n  user:\n    client-key-data: LS0tLS1CRUdJTg==\n"
       "    token: abc.def\n",
       "", "users:\n- name: admin\n  user:\n    client-key-data: " + M + "\n    token: " + M + "\n",
       2},
      {"yaml list item", "- password: abc", "", "- password: " + M, 1},
      {"http basic header", "Authorization: Basic dXNlcjpwYXNz", "", "Authorization: " + M, 1},
      {"http bearer header once", "Authorization: Bearer abcdefghijkl", "", "Authorization: " + M,
       1},
      {"quoted yaml name", "\"secret\": 'abc'", "", "\"secret\": " + M, 1},
      {"name merely containing one", "secret_hint: abc", "", "secret_hint: abc", 0},
      {"over 4 MiB json takes the text route", R"({"password":"x", "pad":")" + pad + R"("})", "",
       R"({"password":")" + M + R"(", "pad":")" + pad + R"("})", 1},
  };
  for (const Case& c : cases) {
    auto [got, n] = modelText(c.in, c.key);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(n, c.count) << c.name;
  }
}

// Credentials as the files and tools that hold them write them, each with a
// near miss that stays.
TEST(ModelText, RedactsCredentialFilesAndCommandLines) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
    int count;
  };
  const Case cases[] = {
      {"pgp private key",
       "a\n-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBGX\n=Ab1c\n"
       "-----END PGP PRIVATE KEY BLOCK-----\nb",
       "a\n" + M + "\nb", 1},
      {"pgp public key kept",
       "-----BEGIN PGP PUBLIC KEY BLOCK-----\nmQ\n-----END PGP PUBLIC KEY BLOCK-----",
       "-----BEGIN PGP PUBLIC KEY BLOCK-----\nmQ\n-----END PGP PUBLIC KEY BLOCK-----", 0},
      {"netrc on one line", "machine api.example.com login bob password s3cr3t\n",
       "machine api.example.com login bob password " + M + "\n", 1},
      {"netrc over lines, quoted",
       "machine h\n  login bob\r\n  password \"a b\"  \ndefault login x password y",
       "machine h\n  login bob\r\n  password " + M + "  \ndefault login x password " + M, 2},
      {"netrc two machines", "machine a password p machine b password q",
       "machine a password " + M + " machine b password " + M, 2},
      {"netrc words in prose", "the password is not here\nlogin bob",
       "the password is not here\nlogin bob", 0},
      {"docker config", R"({"auths":{"registry.example.com":{"auth":"dXNlcjpwYXNz"}}})",
       R"({"auths":{"registry.example.com":{"auth":")" + M + R"("}}})", 1},
      {"docker config in text", "$ cat config.json\n{\"auths\": {\"r\": {\"auth\": \"dXNl\"}}}",
       "$ cat config.json\n{\"auths\": {\"r\": {\"auth\": \"" + M + "\"}}}", 1},
      {"curl -v basic", "> GET / HTTP/1.1\n> Authorization: Basic dXNlcjpwYXNz\n> Accept: */*",
       "> GET / HTTP/1.1\n> Authorization: " + M + "\n> Accept: */*", 1},
      {"digest mid-line", "sent authorization: Digest username=\"bob\", response=\"6629\"",
       "sent authorization: " + M, 1},
      {"token header in a command", "curl -H 'Authorization: Token abc123' https://x",
       "curl -H 'Authorization: " + M, 1},
      {"authorization without credentials", "no authorization: basic", "no authorization: basic",
       0},
      {"ps options", "mysql  412 /usr/sbin/mysqld --user=mysql --db-password=hunter2 --port=3306",
       "mysql  412 /usr/sbin/mysqld --user=mysql --db-password=" + M + " --port=3306", 1},
      {"quoted options", "run --API-KEY='a b' --auth-token=\"c d\" x",
       "run --API-KEY=" + M + " --auth-token=" + M + " x", 2},
      {"option without a value", "--password-file /run/pw --token= x",
       "--password-file /run/pw --token= x", 0},
      {"pgpass", "localhost:5432:mydb:bob:s3 cret\r\n*:*:*:bob:pa\\:ss",
       "localhost:5432:mydb:bob:" + M + "\r\n*:*:*:bob:" + M, 2},
      {"colons that are no pgpass",
       "inet6 fe80::a00:27ff:fe4e:66a1/64\n12:30:45: error: disk: full\nhost:http:db:u:p",
       "inet6 fe80::a00:27ff:fe4e:66a1/64\n12:30:45: error: disk: full\nhost:http:db:u:p", 0},
      {"array under a credential name", R"({"password":["a","",7],"token":{"v":"x","n":1}})",
       R"({"password":[")" + M + R"(","",7],"token":{"n":1,"v":")" + M + R"("}})", 2},
      {"array under a credential name in text",
       R"(note {"token": ["abc", ""], "secret": {"k": "v", "w": ["z"]}} "after")",
       R"(note {"token": [")" + M + R"(", ""], "secret": {"k": ")" + M + R"(", "w": [")" + M +
           R"("]}} "after")",
       3},
      {"unclosed array in text", R"(x {"token": ["abc", "d)", R"(x {"token": [")" + M + R"(", "d)",
       1},
  };
  for (const Case& c : cases) {
    auto [got, n] = modelText(c.in, "");
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(n, c.count) << c.name;
  }
}

// The bearer and URL patterns search only near "bearer" and "://"; the
// result must be what a search of the whole text gives. Every text of up to
// three pieces, against a plain global replace of the same patterns.
TEST(ModelText, NarrowedSearchesFindWhatWholeSearchesFind) {
  const RE2 bearer(R"re((?i)\bBearer[ \t]+[A-Za-z0-9._~+/-]{8,}={0,2})re");
  const RE2 url(R"re((?i)([a-z][a-z0-9+.-]*://)[^\s/@:]+:[^\s/@]+@)re");
  ASSERT_TRUE(bearer.ok() && url.ok());
  const std::vector<std::string> pieces = {
      "Bearer abcdefgh", "bearer", " xyzABCDEF12==", "xBearer abcdefghij", "BEARER\tabcdefghi==",
      "https://u:p@h",   "\v",     "x://y:z@",       "a b",                "://",
      "\n",              "\r",     "\t",             "\xc3\xa9",           "\xff",
      "@",               ":",      "s"};
  std::vector<std::string> texts = {""};
  for (int round = 0; round < 3; round++) {
    const size_t before = texts.size();
    for (size_t i = 0; i < before; i++) {
      for (const std::string& p : pieces) texts.push_back(texts[i] + p);
    }
  }
  for (const std::string& text : texts) {
    std::string want = text;
    int n = RE2::GlobalReplace(&want, bearer, M);
    n += RE2::GlobalReplace(&want, url, "\\1" + M + "@");
    auto [got, count] = modelText(text, "");
    ASSERT_EQ(got, want) << testing::PrintToString(text);
    ASSERT_EQ(count, n) << testing::PrintToString(text);
  }

  // Assignments, searched only on lines that hold "=".
  const RE2 assignment(
      R"re((?im)^([ \t]*(?:export[ \t]+)?[A-Z0-9_]*(?:PASSWORD|PASSWD|SECRET|TOKEN|API_KEY|APIKEY|PRIVATE_KEY)[A-Z0-9_]*[ \t]*=[ \t]*)([^\r\n]+))re");
  ASSERT_TRUE(assignment.ok());
  const std::vector<std::string> lines = {"export DB_PASSWORD=x", "api_key = v", "=", "==y",
                                          "\n",                   "\r",          " ", "\t",
                                          "MY_TOKEN",             "Q",            "\xff"};
  texts = {""};
  for (int round = 0; round < 3; round++) {
    const size_t before = texts.size();
    for (size_t i = 0; i < before; i++) {
      for (const std::string& p : lines) texts.push_back(texts[i] + p);
    }
  }
  for (const std::string& text : texts) {
    std::string want = text;
    const int n = RE2::GlobalReplace(&want, assignment, "\\1" + M);
    auto [got, count] = modelText(text, "");
    ASSERT_EQ(got, want) << testing::PrintToString(text);
    ASSERT_EQ(count, n) << testing::PrintToString(text);
  }
}

TEST(ModelMessages, RedactsCopiesOfEveryTextButRolesAndNames) {
  const std::string key = "sk-0123456789";
  std::vector<Message> in = {
      {.Role = "system", .Content = "key " + key},
      {.ReasoningContent = "I saw " + key,
       .Role = "assistant",
       .ToolCalls = {{"id-" + key, "function", {"name-" + key, R"({"token":"t1"})"}}}},
      {.Role = "tool", .Content = R"({"ok":true})", .ToolCallID = "id-" + key},
  };
  const std::vector<Message> before = in;
  auto [out, n] = modelMessages(in, key);
  EXPECT_EQ(in, before);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(out[0].Content, "key " + M);
  EXPECT_EQ(out[1].ReasoningContent, "I saw " + M);
  EXPECT_EQ(out[1].ToolCalls[0].ID, "id-" + M);
  EXPECT_EQ(out[1].ToolCalls[0].Function.Name, "name-" + key);
  EXPECT_EQ(out[1].ToolCalls[0].Function.Arguments, R"({"token":")" + M + R"("})");
  EXPECT_EQ(out[2].ToolCallID, "id-" + M);
  EXPECT_EQ(out[2].Content, R"({"ok":true})");
}

TEST(ValidateToolArguments, BoundsAndShape) {
  auto sized = [](size_t n) { return R"({"a":")" + std::string(n - 8, 'x') + R"("})"; };
  ASSERT_EQ(sized(65536).size(), 65536u);
  struct Case {
    const char* name;
    std::string args;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {"exactly 64 KiB", sized(65536), ""},
      {"one byte more", sized(65537), "invalid or ambiguous tool arguments"},
      {"leading blanks", "  \n{\"a\":1}", ""},
      {"array", "[1]", "tool arguments must be an object"},
      {"string", "\"{}\"", "tool arguments must be an object"},
      {"names equal but for case", R"({"a":1,"A":2})", "invalid or ambiguous tool arguments"},
      {"trailing value", "{} {}", "invalid or ambiguous tool arguments"},
      {"not json", "{", "invalid or ambiguous tool arguments"},
  };
  for (const Case& c : cases) {
    auto st = ValidateToolArguments(c.args);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Message(), c.err) << c.name;
    }
  }
}

struct execArgs {
  static constexpr bool kJSONFoldCase = true;
  std::string DeviceInstance;
  std::vector<std::string> Argv;
  int TimeoutSeconds = 0;
  static constexpr auto Fields() {
    return base::FieldList(base::J("device_instance", &execArgs::DeviceInstance),
                           base::J("argv", &execArgs::Argv),
                           base::J("timeout_seconds", &execArgs::TimeoutSeconds));
  }
};

TEST(StrictToolArgs, RefusesWhatTheRecordDoesNotName) {
  struct Case {
    const char* name;
    std::string args;
    std::string err_prefix;  // empty: accepted
  };
  const Case cases[] = {
      {"exact", R"({"device_instance":"d","argv":["ls"],"timeout_seconds":5})", ""},
      {"names in other case", R"({"DEVICE_INSTANCE":"d","Argv":["ls"]})", ""},
      {"extra member", R"({"device_instance":"d","argv":["ls"],"x":1})",
       "invalid AI tool arguments: "},
      {"wrong type", R"({"device_instance":"d","argv":"ls"})", "invalid AI tool arguments: "},
      {"fraction", R"({"timeout_seconds":1.5})", "invalid AI tool arguments: "},
      {"array", R"([{"argv":["ls"]}])", "invalid or ambiguous AI tool arguments"},
      {"trailing", R"({"argv":["ls"]} x)", "invalid or ambiguous AI tool arguments"},
  };
  for (const Case& c : cases) {
    execArgs out;
    auto st = strictToolArgs(c.args, out);
    if (c.err_prefix.empty()) {
      ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
      EXPECT_EQ(out.DeviceInstance, "d") << c.name;
      EXPECT_EQ(out.Argv, std::vector<std::string>{"ls"}) << c.name;
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_TRUE(st.error().Message().starts_with(c.err_prefix))
          << c.name << ": " << st.error().Message();
    }
  }
}

TEST(SecretField, ExactNamesOnly) {
  for (const char* n : {"token", "API-KEY", "Api_Key", "apikey", "Client-Key-Data", "passwd",
                        "Authorization", "relay-token", "auth"}) {
    EXPECT_TRUE(secretField(n)) << n;
  }
  for (const char* n : {"secret_hint", "tokens", "api key", "my_password", "auths", ""}) {
    EXPECT_FALSE(secretField(n)) << n;
  }
}

}  // namespace
}  // namespace quarrix::desktopai
