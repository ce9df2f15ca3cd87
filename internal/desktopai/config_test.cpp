/*
 * Runs Config::Validate over a table of settings, each paired with the normalized URL or the exact
 * error text it must give. The accepted rows come first and fix how the path is completed and
 * where plain HTTP may be used. The refused rows cover the mode, the model, the URL's form, the
 * scheme and host, and the consents. A single loop checks them all and tells the two kinds apart
 * by whether an error text is set.
 */
#include "internal/desktopai/config.h"

#include <gtest/gtest.h>

namespace quarrix::desktopai {
namespace {

// Outside local mode, a scheme other than https ends in this text unless private mode has its
// consent and a literal private address; ftp gets it too.
const char kHTTPS[] =
    "AI endpoint requires HTTPS; private LAN HTTP needs explicit consent and a literal private IP "
    "address";
// Also expected for a query string, which the text does not mention, and for an endpoint without a
// scheme.
const char kURL[] = "AI endpoint must be an absolute URL without credentials or fragment";

// The consents come before the model, unlike in Config, so that a row can leave the model out.
// Both default to refused: a row must grant what it needs.
Config C(std::string mode, std::string endpoint, bool cloud = false, bool private_http = false,
         std::string model = "m1") {
  // Filled by position, so this must follow the order of Config's members; the two consents would
  // swap without a compile error.
  return Config{mode, endpoint, model, cloud, private_http};
}

TEST(Validate, NormalizesAndRefusesInOrder) {
  struct Case {
    const char* name;
    Config cfg;
    std::string url;  // expected normalized URL, or empty when err is set
    std::string err;
  };
  // The longest model name accepted; one more byte makes 129 and is refused.
  const std::string k128(128, 'm');
  // An empty path, "/", "/v1" and "/v1/" all become /v1/chat/completions, while "/api/" stays as
  // given. A row that breaks several rules shows which check speaks first: Config{} lacks mode,
  // endpoint and model, and must report the mode.
  const Case cases[] = {
      {"no path", C("cloud", "https://api.example", true), "https://api.example/v1/chat/completions", ""},
      {"v1 slash", C("cloud", "https://api.example/v1/", true), "https://api.example/v1/chat/completions", ""},
      {"own path kept", C("cloud", "https://api.example/api/", true), "https://api.example/api/", ""},
      {"port kept", C("cloud", "https://api.example:8443", true), "https://api.example:8443/v1/chat/completions", ""},
      {"local http loopback", C("local", "http://127.0.0.1:11434"), "http://127.0.0.1:11434/v1/chat/completions", ""},
      {"local localhost any case", C("local", "http://LocalHost:1/v1"), "http://LocalHost:1/v1/chat/completions", ""},
      {"local ipv6 loopback", C("local", "http://[::1]:8/"), "http://[::1]:8/v1/chat/completions", ""},
      {"private http with consent", C("private", "http://192.168.1.9/v1", false, true), "http://192.168.1.9/v1/chat/completions", ""},
      {"private https no consent", C("private", "https://10.0.0.1"), "https://10.0.0.1/v1/chat/completions", ""},
      {"model 128", C("cloud", "https://a.example", true, false, k128), "https://a.example/v1/chat/completions", ""},
      {"mode case", C("Cloud", "https://a.example", true), "", "AI provider mode must be local, private, or cloud"},
      {"empty mode", Config{}, "", "AI provider mode must be local, private, or cloud"},
      {"model 129", C("cloud", "https://a.example", true, false, k128 + "m"), "", "AI model is required and must be a single bounded value"},
      {"model newline", C("cloud", "https://a.example", true, false, "a\nb"), "", "AI model is required and must be a single bounded value"},
      {"model empty", C("cloud", "https://a.example", true, false, ""), "", "AI model is required and must be a single bounded value"},
      {"user info", C("cloud", "https://u:p@a.example", true), "", kURL},
      {"query", C("cloud", "https://a.example/?x=1", true), "", kURL},
      {"fragment", C("cloud", "https://a.example/#f", true), "", kURL},
      {"no scheme", C("local", "127.0.0.1:8080"), "", kURL},
      {"local remote host", C("local", "http://10.0.0.1"), "", "local AI mode requires a loopback endpoint"},
      {"cloud http loopback", C("cloud", "http://127.0.0.1:9", true), "", kHTTPS},
      {"private localhost http", C("private", "http://localhost:9", false, true), "", kHTTPS},
      {"private http without consent", C("private", "http://192.168.1.9"), "", kHTTPS},
      {"private http public ip", C("private", "http://8.8.8.8", false, true), "", kHTTPS},
      {"private http host name", C("private", "http://nas.lan", false, true), "", kHTTPS},
      {"ftp", C("cloud", "ftp://a.example", true), "", kHTTPS},
      {"cloud without consent", C("cloud", "https://a.example"), "", "cloud AI requires explicit consent to send prompts and approved tool results"},
  };
  for (const Case& c : cases) {
    auto got = c.cfg.Validate();
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.url) << c.name;
    } else {
      // Ends the test before error() is read from a result that holds a URL. The EXPECT after it
      // lets later rows run even when a text differs.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    }
  }
}

}  // namespace
}  // namespace quarrix::desktopai
