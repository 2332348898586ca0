#include "net/dialer.h"

#include <gtest/gtest.h>

namespace halvo::net::dial {
namespace {

TEST(ParseTarget, PortAndHostHeader) {
  struct Case {
    const char* url;
    const char* port;
    const char* host_header;
  };
  for (const Case c : {
           Case{"http://h/x", "80", "h"},
           Case{"wss://h:8443/x", "8443", "h:8443"},
           Case{"ws://[::1]:9000", "9000", "[::1]:9000"},
           // An empty port is the scheme's default, not port "".
           Case{"https://h:/x", "443", "h"},
           Case{"ws://[::1]:", "80", "[::1]"},
       }) {
    auto t = ParseTarget(c.url, {"http", "https", "ws", "wss"});
    ASSERT_TRUE(t) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->host_header, c.host_header) << c.url;
  }
}

TEST(ParseTarget, RequestTargetStartsWithASlash) {
  for (const char* url : {"http://h", "http://h?q=1", "wss://u:p@h.example:834)?b=c"}) {
    auto t = ParseTarget(url, {"http", "wss"});
    ASSERT_TRUE(t) << url;
    EXPECT_TRUE(t->path.starts_with('/')) << url << ": " << t->path;
  }
}

}  // namespace
}  // namespace halvo::net::dial
