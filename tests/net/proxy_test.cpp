#include "net/proxy.h"
#include "net/redact.h"

#include <gtest/gtest.h>

#include <map>

namespace halvo::net {
namespace {

EnvLookup EnvOf(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyFor, ChoosesBySchemeAndHonoursExceptions) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    const char* scheme;
    const char* host;
    const char* want;  // "host:port" of the proxy, or "" for direct
  };
  const Case cases[] = {
      {"nothing set", {}, "wss", "cp.example.com", ""},
      {"https proxy for wss", {{"HTTPS_PROXY", "http://px:3128"}}, "wss", "cp.example.com", "px:3128"},
      {"http proxy not used for wss", {{"HTTP_PROXY", "http://px:3128"}}, "wss", "cp.example.com", ""},
      {"http proxy for ws", {{"HTTP_PROXY", "px:3128"}}, "ws", "cp.example.com", "px:3128"},
      {"lower case form", {{"https_proxy", "http://px"}}, "wss", "cp.example.com", "px:80"},
      {"upper case wins", {{"HTTPS_PROXY", "http://a:1"}, {"https_proxy", "http://b:2"}}, "wss", "x.org", "a:1"},
      {"loopback never proxied", {{"HTTP_PROXY", "http://px:1"}}, "ws", "127.0.0.1", ""},
      {"localhost never proxied", {{"HTTP_PROXY", "http://px:1"}}, "ws", "localhost", ""},
      {"no_proxy star", {{"HTTP_PROXY", "http://px:1"}, {"NO_PROXY", "*"}}, "ws", "x.org", ""},
      {"no_proxy domain covers subdomains",
       {{"HTTP_PROXY", "http://px:1"}, {"NO_PROXY", "a.com, example.com"}},
       "ws",
       "cp.example.com",
       ""},
      {"no_proxy domain covers itself",
       {{"HTTP_PROXY", "http://px:1"}, {"NO_PROXY", "example.com"}},
       "ws",
       "example.com",
       ""},
      {"no_proxy suffix needs a dot",
       {{"HTTP_PROXY", "http://px:1"}, {"NO_PROXY", "example.com"}},
       "ws",
       "badexample.com",
       "px:1"},
      {"no_proxy leading dot: subdomains only",
       {{"HTTP_PROXY", "http://px:1"}, {"no_proxy", ".example.com"}},
       "ws",
       "example.com",
       "px:1"},
      {"no_proxy cidr", {{"HTTP_PROXY", "http://px:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "ws", "10.1.2.3", ""},
      {"no_proxy cidr miss", {{"HTTP_PROXY", "http://px:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "ws", "11.1.2.3", "px:1"},
      {"no_proxy port must match", {{"HTTP_PROXY", "http://px:1"}, {"NO_PROXY", "x.org:9999"}}, "ws", "x.org", "px:1"},
  };
  for (const auto& c : cases) {
    auto got = ProxyFor(c.scheme, c.host, "80", EnvOf(c.env));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    const std::string where = *got ? (*got)->host + ":" + (*got)->port : "";
    EXPECT_EQ(where, c.want) << c.name;
  }
}

TEST(ProxyFor, CredentialsBecomeBasicAuthorization) {
  auto got = ProxyFor("wss", "x.org", "443", EnvOf({{"HTTPS_PROXY", "http://user:pa%3Ass@px:8080"}}));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->authorization, "Basic dXNlcjpwYTpzcw==");  // user:pa:ss
}

TEST(ProxyFor, HttpsProxiesAreReachedOverTLS) {
  struct Case {
    const char* setting;
    bool tls;
    const char* port;
  };
  for (const Case c : {Case{"https://px", true, "443"}, Case{"HTTPS://px:8443", true, "8443"},
                       Case{"http://px", false, "80"}, Case{"px:3128", false, "3128"},
                       // An empty port is the scheme's own, as in any URL.
                       Case{"https://px:", true, "443"}, Case{"px:", false, "80"}}) {
    auto got = ProxyFor("https", "x.org", "443", EnvOf({{"HTTPS_PROXY", c.setting}}));
    ASSERT_TRUE(got && *got) << c.setting;
    EXPECT_EQ((*got)->tls, c.tls) << c.setting;
    EXPECT_EQ((*got)->port, c.port) << c.setting;
  }
}

TEST(RedactedURL, HidesThePassword) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://user:secret@cp.example.com/x", "https://user:xxxxx@cp.example.com/x"},
      {"https://cp.example.com/x", "https://cp.example.com/x"},
      {"http://user@px:3128", "http://user@px:3128"},
      // Not a URL, yet a credential may sit before the "@".
      {"http://user:se cret@px", "http://xxxxx@px"},
      {"user:secret@[::1", "xxxxx@[::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactedUrl(c.url), c.want) << c.url;
}

TEST(ProxyFor, RejectsProxiesItCannotSpeak) {
  EXPECT_FALSE(ProxyFor("wss", "x.org", "443", EnvOf({{"HTTPS_PROXY", "socks5://px:1080"}})).has_value());
}

}  // namespace
}  // namespace halvo::net
