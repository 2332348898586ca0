// Who may use halvo-devplane's API. It drives root shells on the agents'
// hosts, so requests that a web page of another site makes the browser send
// (with an Origin header) and requests for a name that DNS rebinding made
// point at loopback (a foreign Host header) are refused before any route;
// curl and the console's own pages keep working.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/devplane.h"
#include "e2e/harness.h"

namespace halvo::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string Port(const std::string& api) { return api.substr(api.rfind(':') + 1); }

// The request line and headers for target, with Host (none when empty) and
// Origin (none when empty); "{port}" in either becomes the API's port.
std::string Head(const std::string& api, std::string request_line, std::string host, std::string origin,
                 std::string extra = "") {
  const auto fill = [&](std::string s) {
    if (const auto at = s.find("{port}"); at != std::string::npos) s.replace(at, 6, Port(api));
    return s;
  };
  std::string h = request_line + " HTTP/1.1\r\n";
  if (!host.empty()) h += "Host: " + fill(host) + "\r\n";
  if (!origin.empty()) h += "Origin: " + fill(origin) + "\r\n";
  return h + extra + "\r\n";
}

TEST(DevplaneGuard, RefusesForeignHostsAndOrigins) {
  auto plane = Devplane::Start();
  ASSERT_TRUE(plane) << plane.error().Message();
  struct Case {
    const char* host;
    const char* origin;
    int status;
  };
  const Case cases[] = {
      // curl and the like: no Origin, the address in Host.
      {"127.0.0.1:{port}", "", 200},
      {"localhost:{port}", "", 200},
      {"LocalHost:{port}", "", 200},
      {"[::1]:{port}", "", 200},
      // The console's own pages.
      {"127.0.0.1:{port}", "http://127.0.0.1:{port}", 200},
      {"localhost:{port}", "http://localhost:{port}", 200},
      // DNS rebinding: another name that resolves to loopback.
      {"rebind.example:{port}", "", 403},
      {"rebind.example:{port}", "http://rebind.example:{port}", 403},
      {"127.0.0.1:1", "", 403},
      {"127.0.0.1", "", 403},
      {"", "", 403},
      // Pages of other sites, sandboxed frames, another scheme.
      {"127.0.0.1:{port}", "http://evil.example", 403},
      {"127.0.0.1:{port}", "null", 403},
      {"127.0.0.1:{port}", "https://127.0.0.1:{port}", 403},
      {"127.0.0.1:{port}", "http://localhost:{port}", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("Host: ") + c.host + ", Origin: " + c.origin);
    const auto reply = ApiRequest(plane->api, Head(plane->api, "GET /agents", c.host, c.origin));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 403) {
      EXPECT_THAT(reply.body, HasSubstr(R"("error")"));
    }
  }

  // Every route is behind the check, those that act and those that stream
  // included: the refusal comes before any agent is looked for.
  const std::string body = R"({"method":"terminal.open","params":{"target":"host"}})";
  const std::string requests[] = {
      Head(plane->api, "POST /agents/any/call", "127.0.0.1:{port}", "http://evil.example",
           "Content-Length: " + std::to_string(body.size()) + "\r\n"),
      Head(plane->api, "POST /agents/any/upload?path=/tmp/x", "127.0.0.1:{port}", "http://evil.example",
           "Content-Length: 0\r\n"),
      Head(plane->api, "GET /agents/any/download?path=/etc/hostname", "rebind.example:{port}", ""),
      Head(plane->api, "GET /agents/any/socket", "127.0.0.1:{port}", "http://evil.example",
           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
      Head(plane->api, "GET /", "rebind.example:{port}", ""),
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r);
    EXPECT_EQ(ApiRequest(plane->api, r, r.starts_with("POST /agents/any/call") ? body : "").status, 403);
  }
  // The same requests from the API's own address get past the check.
  EXPECT_EQ(ApiRequest(plane->api, Head(plane->api, "GET /", "127.0.0.1:{port}", "")).status, 200);
  EXPECT_EQ(
      ApiRequest(plane->api, Head(plane->api, "GET /agents/any/socket", "127.0.0.1:{port}", "http://127.0.0.1:{port}",
                                  "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"))
          .status,
      404);  // no agent is connected
}

// The WebSocket endpoint answers a first message it cannot use with a close
// envelope naming the fault, then closes.
TEST(DevplaneSocket, RefusesABadFirstMessage) {
  TempDir dir;
  auto plane = Devplane::Start();
  ASSERT_TRUE(plane) << plane.error().Message();
  auto agent = AgentProcess::Start(dir.Path(), plane->agents_url, {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(agent) << agent.error().Message();
  ASSERT_TRUE(Eventually(
      [&] {
        return ApiRequest(plane->api, Head(plane->api, "GET /agents", "127.0.0.1:{port}", "")).body.find(R"("id")") !=
               std::string::npos;
      },
      10s))
      << agent->Dump();

  namespace asio = boost::asio;
  namespace beast = boost::beast;
  struct Case {
    std::string first;
    std::string error;
  };
  const Case cases[] = {
      {"not json", R"("code":"invalid")"},
      {R"({"params":{}})", "method is required"},
      {R"({"method":"no.such.method"})", R"("op":"close")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    asio::io_context io;
    beast::websocket::stream<asio::ip::tcp::socket> ws(io);
    asio::ip::tcp::resolver resolver(io);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", Port(plane->api)));
    ws.set_option(beast::websocket::stream_base::decorator(
        [&](beast::websocket::request_type& req) { req.set(beast::http::field::origin, "http://" + plane->api); }));
    ws.handshake(plane->api, "/agents/any/socket");
    ws.write(asio::buffer(c.first));
    beast::flat_buffer buf;
    ws.read(buf);
    const std::string reply = beast::buffers_to_string(buf.data());
    EXPECT_THAT(reply, HasSubstr(R"("op":"close")"));
    EXPECT_THAT(reply, HasSubstr(c.error));
    EXPECT_THAT(reply, HasSubstr(R"("error")"));
    beast::error_code ec;
    buf.clear();
    ws.read(buf, ec);
    EXPECT_EQ(ec, beast::websocket::error::closed);
  }
}

}  // namespace
}  // namespace halvo::e2e
