#include "internal/transport/httpproxy/httpproxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quarrix::transport::httpproxy {
namespace {

TEST(ParseURLTest, Forms) {
  struct Case {
    std::string in;
    std::string scheme, user, password, host, hostname, port, path, query;
  } cases[] = {
      {"wss://relay.example/v1/connect", "wss", "", "", "relay.example", "relay.example", "",
       "/v1/connect", ""},
      {"WSS://relay.example:8443/v1/connect?x=1#frag", "wss", "", "", "relay.example:8443",
       "relay.example", "8443", "/v1/connect", "x=1"},
      {"http://us%3Aer:p%40ss@[::1]:3128", "http", "us:er", "p@ss", "[::1]:3128", "::1", "3128", "",
       ""},
      {"https://h", "https", "", "", "h", "h", "", "", ""},
      {"127.0.0.1:3128", "", "", "", "", "", "", "127.0.0.1:3128", ""},  // no scheme
      {"proxy.local:3128", "proxy.local", "", "", "", "", "", "", ""},   // opaque
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostname, c.hostname);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.query);
  }
  for (std::string bad :
       {"wss://h:x/", "wss://[::1/", "wss://a b/", "wss://h/\r\n", "http://u%zz@h", "wss://h]/"}) {
    EXPECT_FALSE(ParseURL(bad).has_value()) << bad;
  }
}

TEST(ParseProxyTest, Forms) {
  struct Case {
    std::string in;
    bool tls;
    std::string host, port;
    bool has_user;
    std::string user, password;
  } cases[] = {
      {"http://proxy.example:3128", false, "proxy.example", "3128", false, "", ""},
      {"proxy.example:3128", false, "proxy.example", "3128", false, "", ""},
      {"127.0.0.1:3128", false, "127.0.0.1", "3128", false, "", ""},
      {"http://proxy.example", false, "proxy.example", "80", false, "", ""},
      {"http://user:p%40ss@[::1]:8080/", false, "::1", "8080", true, "user", "p@ss"},
      {"http://user@proxy", false, "proxy", "80", true, "user", ""},
      {"https://proxy.example", true, "proxy.example", "443", false, "", ""},
      {"HTTPS://u:pw@proxy.example:8443", true, "proxy.example", "8443", true, "u", "pw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = ParseProxy(c.in);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_EQ(p->tls, c.tls);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->has_user, c.has_user);
    EXPECT_EQ(p->user, c.user);
    EXPECT_EQ(p->password, c.password);
  }
  for (std::string bad : {"socks5://proxy:1080", "http://", "http://h:x"}) {
    auto p = ParseProxy(bad);
    ASSERT_FALSE(p.has_value()) << bad;
    EXPECT_TRUE(p.error().Message().starts_with("invalid proxy address")) << p.error().Message();
  }
}

// Proxy settings carry passwords; an error about one must not show it.
TEST(ParseProxyTest, ErrorsNeverQuoteTheUserInformation) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"socks5://user:s3cret@proxy:1080",
       R"(invalid proxy address "socks5://proxy:1080": unsupported proxy scheme "socks5")"},
      {"http://user:s3cret@proxy:x/",
       R"(invalid proxy address "http://proxy:x/": invalid port "x" after host)"},
      {"user:s3cret@proxy:x", R"(invalid proxy address "proxy:x": invalid port "x" after host)"},
      {"http://user:s3cr%zzet@proxy:1",
       R"(invalid proxy address "http://proxy:1": invalid URL escape in user information)"},
      {"http://us%zzer:s3cret@proxy:1",
       R"(invalid proxy address "http://proxy:1": invalid URL escape in user information)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = ParseProxy(c.in);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(), c.want);
    auto from_env = Config{c.in, "", ""}.ProxyFor("https", "relay.example:443");
    ASSERT_FALSE(from_env.has_value());
    EXPECT_EQ(from_env.error().Message().find("s3cr"), std::string::npos);
  }
}

TEST(RedactedTest, DropsUserInformationOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://user:pw@proxy:3128/x?q=a@b", "https://proxy:3128/x?q=a@b"},
      {"http://a@b@proxy", "http://proxy"},
      {"user:pw@proxy:3128", "proxy:3128"},
      {"http://proxy:3128/p@th", "http://proxy:3128/p@th"},
      {"proxy:3128", "proxy:3128"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Redacted(c.in), c.want) << c.in;
}

TEST(ProxyForTest, SchemesAndFallback) {
  struct Case {
    Config cfg;
    std::string scheme;
    std::optional<std::string> want;  // proxy address
  } cases[] = {
      {{"http://s:1", "http://p:2", ""}, "https", "s:1"},
      {{"http://s:1", "http://p:2", ""}, "wss", "s:1"},
      {{"", "http://p:2", ""}, "https", "p:2"},  // HTTP_PROXY stands in
      {{"http://s:1", "http://p:2", ""}, "http", "p:2"},
      {{"http://s:1", "", ""}, "http", std::nullopt},
      {{"", "", ""}, "https", std::nullopt},
      {{"http://s:1", "", ""}, "ftp", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme);
    auto p = c.cfg.ProxyFor(c.scheme, "relay.example:443");
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    if (c.want) {
      ASSERT_TRUE(p->has_value());
      EXPECT_EQ((*p)->Address(), *c.want);
    } else {
      EXPECT_FALSE(p->has_value());
    }
  }
  // A broken setting is an error only when it would be used.
  Config broken{"socks5://s:1", "", "relay.example"};
  EXPECT_FALSE(broken.ProxyFor("https", "other.example:443").has_value());
  EXPECT_TRUE(broken.ProxyFor("https", "relay.example:443").has_value());
}

TEST(ProxyForTest, NoProxyAndLoopback) {
  struct Case {
    std::string no_proxy;
    std::string address;
    bool proxied;
  } cases[] = {
      // Loopback never goes through the proxy.
      {"", "localhost:443", false},
      {"", "LocalHost:443", false},
      {"", "127.0.0.1:443", false},
      {"", "127.200.0.9:443", false},
      {"", "[::1]:443", false},
      {"", "[::ffff:127.0.0.1]:443", false},
      {"", "relay.example:443", true},
      {"", "10.0.0.1:443", true},
      // Everything.
      {"*", "relay.example:443", false},
      {" * ", "10.0.0.1:443", false},
      // A host name matches itself and its subdomains.
      {"example.com", "example.com:443", false},
      {"example.com", "a.b.example.com:443", false},
      {"example.com", "notexample.com:443", true},
      {"EXAMPLE.com , other", "Example.COM:443", false},
      // A leading dot or "*." matches subdomains only.
      {".example.com", "example.com:443", true},
      {".example.com", "a.example.com:443", false},
      {"*.example.com", "example.com:443", true},
      {"*.example.com", "a.example.com:443", false},
      // A port narrows the rule.
      {"example.com:8443", "example.com:443", true},
      {"example.com:8443", "example.com:8443", false},
      // IP literals and prefixes match IP literals only.
      {"192.0.2.1", "192.0.2.1:443", false},
      {"192.0.2.1", "192.0.2.2:443", true},
      {"192.0.2.1:80", "192.0.2.1:443", true},
      {"192.0.2.1", "[::ffff:192.0.2.1]:443", false},
      {"[2001:db8::1]:443", "[2001:db8::1]:443", false},
      {"2001:db8::1", "[2001:db8:0::1]:443", false},
      {"10.0.0.0/8", "10.20.30.40:443", false},
      {"10.0.0.0/8", "11.0.0.1:443", true},
      {"2001:db8::/32", "[2001:db8:ffff::1]:443", false},
      {"10.0.0.0/8", "ten.example:443", true},
      {"10.0.0.0/33", "10.0.0.1:443", true},  // not a prefix
      {"192.0.2.1", "host192.0.2.1:443", true},
      {",,, ,", "relay.example:443", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_proxy + " / " + c.address);
    Config cfg{"http://proxy:3128", "", c.no_proxy};
    auto p = cfg.ProxyFor("https", c.address);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_EQ(p->has_value(), c.proxied);
  }
}

TEST(ProxyForTest, FromEnvironmentPrefersUpperCase) {
  const char* names[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                         "http_proxy",  "NO_PROXY",    "no_proxy"};
  std::vector<std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
  }
  setenv("HTTPS_PROXY", "http://upper:1", 1);
  setenv("https_proxy", "http://lower:1", 1);
  unsetenv("HTTP_PROXY");
  setenv("http_proxy", "http://lower:2", 1);
  setenv("NO_PROXY", "", 1);  // empty counts as unset
  setenv("no_proxy", "lower.example", 1);
  Config cfg = Config::FromEnvironment();
  EXPECT_EQ(cfg.https_proxy, "http://upper:1");
  EXPECT_EQ(cfg.http_proxy, "http://lower:2");
  EXPECT_EQ(cfg.no_proxy, "lower.example");
  for (size_t i = 0; i < std::size(names); i++) {
    if (saved[i]) {
      setenv(names[i], saved[i]->c_str(), 1);
    } else {
      unsetenv(names[i]);
    }
  }
}

}  // namespace
}  // namespace quarrix::transport::httpproxy
