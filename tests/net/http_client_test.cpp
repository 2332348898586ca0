#include "net/http_client.h"

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/net_fixture.h"
#include "support/connect_proxy.h"
#include "support/http_server.h"
#include "support/matchers.h"

namespace halvo::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::ConnectProxy;
using testsupport::HttpServer;
using testsupport::HttpServerReply;
using testsupport::HttpServerRequest;

const std::string kBig(100 * 1000, 'x');

// Downloads as a file server answers them. `other` is the same server under
// another host name, for redirects that leave the host.
HttpServer::Handler Files(const std::string* other) {
  return [other](const HttpServerRequest& req) -> HttpServerReply {
    const std::string& t = req.target;
    if (t == "/file") return HttpServerReply{.body = "hello, world\n"};
    if (t == "/missing") return HttpServerReply{.status = 404, .reason = "Not Found", .body = "no such file"};
    if (t.starts_with("/chain/")) {
      const int n = std::stoi(t.substr(7));
      return HttpServerReply::Redirect(n % 2 ? 302 : 308, n == 0 ? "/file" : fmt::format("{}", n - 1));
    }
    if (t == "/loop") return HttpServerReply::Redirect(307, "/loop");
    if (t == "/elsewhere") return HttpServerReply::Redirect(303, *other + "/file");
    if (t == "/big") return HttpServerReply{.body = kBig};
    if (t == "/big-unannounced") return HttpServerReply{.body = kBig, .announce_length = false};
    if (t == "/stall") return HttpServerReply{.body = "the first part", .stall = true};
    return HttpServerReply{.status = 500, .reason = "Unexpected"};
  };
}

struct Got {
  unsigned status = 0;
  std::string status_text;
  std::string body;
  std::string error;  // of the GET or of reading the body
};

Got Get(const std::string& url, std::uint64_t limit = 1 << 20, HttpOptions opts = {.env = EnvOf({})}) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  Got got;
  auto res = HttpGet(ctx, url, opts);
  if (!res) {
    got.error = res.error().Message();
    return got;
  }
  got.status = (*res)->Status();
  got.status_text = (*res)->StatusText();
  StringSink sink;
  auto n = (*res)->ReadBody(sink, limit);
  if (!n) got.error = n.error().Message();
  got.body = sink.data();
  return got;
}

class HttpClientTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    HttpServer::Options opts;
    if (GetParam()) opts = {.tls_cert_file = TestCert().cert, .tls_key_file = TestCert().key};
    auto s = HttpServer::Start(Files(&other_), opts);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    // The certificate names both; the URLs differ by host name.
    base_ = fmt::format("{}://127.0.0.1:{}", GetParam() ? "https" : "http", server_->Port());
    other_ = fmt::format("{}://localhost:{}", GetParam() ? "https" : "http", server_->Port());
  }

  std::string base_;
  std::string other_;
  std::unique_ptr<HttpServer> server_;
};

TEST_P(HttpClientTest, Downloads) {
  struct Case {
    const char* path;
    std::uint64_t limit;
    unsigned status;
    std::string body;
    const char* error;  // substring, or nullptr
  };
  const Case cases[] = {
      {"/file", 1024, 200, "hello, world\n", nullptr},
      {"/missing", 1024, 404, "no such file", nullptr},
      {"/chain/4", 1024, 200, "hello, world\n", nullptr},
      {"/chain/9", 1024, 200, "hello, world\n", nullptr},  // ten redirects
      {"/chain/10", 1024, 0, "", "stopped after 10 redirects"},
      {"/loop", 1024, 0, "", "stopped after 10 redirects"},
      {"/big", kBig.size(), 200, kBig, nullptr},
      // Announced too large: refused before a byte is written.
      {"/big", kBig.size() - 1, 200, "", "body exceeds the limit of 99999 bytes"},
      // Found too large on the way: what fits is written.
      {"/big-unannounced", 1000, 200, kBig.substr(0, 1000), "body exceeds the limit of 1000 bytes"},
      {"/big-unannounced", kBig.size(), 200, kBig, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} limit {}", c.path, c.limit));
    Got got = Get(base_ + c.path, c.limit);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body.size(), c.body.size());
    EXPECT_TRUE(got.body == c.body);
    if (c.error) {
      EXPECT_THAT(got.error, HasSubstr(c.error));
    } else {
      EXPECT_EQ(got.error, "");
    }
  }
  EXPECT_EQ(Get(base_ + "/missing").status_text, "404 Not Found");
}

TEST_P(HttpClientTest, UrlCredentialsStayWithTheirHost) {
  std::string url = base_ + "/elsewhere";
  url.insert(url.find("://") + 3, "user:pa55@");
  Got got = Get(url);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.body, "hello, world\n");
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Basic dXNlcjpwYTU1");  // user:pa55
  EXPECT_EQ(requests[1].Header("Authorization"), "");
  EXPECT_EQ(requests[1].Header("Host"), other_.substr(other_.find("://") + 3));
}

TEST_P(HttpClientTest, CancellingStopsTheBodyAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto res = HttpGet(ctx, base_ + "/stall", {.env = EnvOf({})});
  ASSERT_TRUE(res) << res.error().Message();
  StringSink sink;
  sink.on_write = [&cancel = cancel] { cancel(); };
  const auto started = std::chrono::steady_clock::now();
  auto n = (*res)->ReadBody(sink, 1 << 30);
  ASSERT_FALSE(n);
  EXPECT_TRUE(IsCanceled(n.error())) << n.error().Message();
  EXPECT_EQ(sink.data(), "the first part");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, HttpClientTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "https" : "http"; });

TEST(HttpClient, UntrustedServerIsRefused) {
  testsupport::CertFiles other;
  {
    std::string dir = (std::filesystem::temp_directory_path() / "halvo-net-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    auto made = testsupport::MakeSelfSignedCert(dir, "", "DNS:localhost");
    ASSERT_TRUE(made) << made.error().Message();
    other = *made;
  }
  TestCert();  // trust only the usual test certificate
  auto server = HttpServer::Start(Files(nullptr), {.tls_cert_file = other.cert, .tls_key_file = other.key});
  ASSERT_TRUE(server) << server.error().Message();
  Got got = Get((*server)->URL() + "/file");
  EXPECT_THAT(got.error, HasSubstr("certificate verify failed"));
  std::filesystem::remove_all(std::filesystem::path(other.cert).parent_path());
}

TEST(HttpClient, GoesThroughProxies) {
  const auto& cert = TestCert();
  auto server_http = HttpServer::Start(Files(nullptr));
  ASSERT_TRUE(server_http) << server_http.error().Message();
  auto server_https = HttpServer::Start(Files(nullptr), {.tls_cert_file = cert.cert, .tls_key_file = cert.key});
  ASSERT_TRUE(server_https) << server_https.error().Message();

  struct Case {
    const char* name;
    bool proxy_tls;
    bool server_tls;
    const char* method;  // what the proxy is asked
  };
  const Case cases[] = {
      {"http through an http proxy", false, false, "GET"},
      {"https through an http proxy", false, true, "CONNECT"},
      {"http through an https proxy", true, false, "GET"},
      {"https through an https proxy", true, true, "CONNECT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectProxy::Options popts{.require_authorization = "Basic dXNlcjpzM2NyZXQ="};  // user:s3cret
    if (c.proxy_tls) {
      popts.tls_cert_file = cert.cert;
      popts.tls_key_file = cert.key;
    }
    auto proxy = ConnectProxy::Start(popts);
    ASSERT_TRUE(proxy) << proxy.error().Message();
    std::string proxy_url = (*proxy)->URL();
    proxy_url.insert(proxy_url.find("://") + 3, "user:s3cret@");
    auto& server = c.server_tls ? *server_https : *server_http;
    const std::string authority = fmt::format("{}:{}", kProxiedHost, server->Port());

    Got got = Get(fmt::format("{}://{}/file", c.server_tls ? "https" : "http", authority), 1024,
                  {.env = EnvOf({{c.server_tls ? "HTTPS_PROXY" : "HTTP_PROXY", proxy_url}})});
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, "hello, world\n");
    auto asked = (*proxy)->Requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method, c.method);
    EXPECT_EQ(asked[0].authority, authority);
    EXPECT_EQ(server->Requests().back().Header("Host"), authority);
    EXPECT_EQ(server->Requests().back().Header("Proxy-Authorization"), "") << "meant for the proxy only";
  }
}

}  // namespace
}  // namespace halvo::net
