/*
 * Launches the devplane executable as a child process and speaks plain HTTP to it over raw
 * loopback sockets. Start reads the child's output until both ports are known, and its api string
 * is what ApiRequest and DialApi expect. ApiRequest dials a new connection per call, sends the
 * bytes untouched, reads to the end and splits the answer into status, headers and body.
 */
#include "e2e/devplane.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/duration.h"

namespace halvo::e2e {
namespace {

using namespace std::chrono_literals;

// The number after marker up to the next non-digit, as text.
std::string PortAfter(const std::string& line, const std::string& marker) {
  const auto at = line.find(marker);
  if (at == std::string::npos) return "";
  // When the digits run to the end of the line the search gives npos, and the resulting huge count
  // is clamped by substr.
  const auto begin = at + marker.size();
  return line.substr(begin, line.find_first_not_of("0123456789", begin) - begin);
}

std::string Dechunk(std::string_view in) {
  std::string out;
  for (;;) {
    const auto eol = in.find("\r\n");
    if (eol == std::string_view::npos) return out;
    const std::size_t n = std::stoul(std::string(in.substr(0, eol)), nullptr, 16);
    if (n == 0) return out;
    out.append(in.substr(eol + 2, n));
    // Skips size line, data and both CRLFs: for "5\r\nhello\r\n" that is 1 + 2 + 5 + 2 = 10 bytes.
    in.remove_prefix(eol + 2 + n + 2);
  }
}

}  // namespace

Result<Devplane> Devplane::Start() {
  const char* build = std::getenv("HALVO_BUILD_DIR");
  if (build == nullptr) return Fail(Error("run through ctest (HALVO_BUILD_DIR)"));
  const std::string path = std::string(build) + "/tools/halvo-devplane";
  if (!std::filesystem::exists(path)) return Fail(Error(path + " is missing: build the halvo-devplane target"));
  auto child = testsupport::ChildProcess::Start(
      path, {"--listen", "127.0.0.1:0", "--api", "127.0.0.1:0", "--token", std::string(kToken)}, {});
  if (!child) return Fail(child.error());
  std::string agents_port, api_port;
  // The two addresses may come in either order, among other lines; a failed read ends the wait
  // with its error.
  while (agents_port.empty() || api_port.empty()) {
    auto line = child->ReadLine(10s);
    if (!line) return Fail(line.error());
    if (auto p = PortAfter(*line, "SERVER_URL=ws://127.0.0.1:"); !p.empty()) agents_port = p;
    if (auto p = PortAfter(*line, "api: http://127.0.0.1:"); !p.empty()) api_port = p;
  }
  return Devplane{path, std::move(*child), "ws://127.0.0.1:" + agents_port, "127.0.0.1:" + api_port};
}

int DialApi(const std::string& api) {
  // Only the port is taken from api; the connection goes to loopback whatever host stands before
  // the colon.
  const auto colon = api.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(api.substr(colon + 1))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test. A short send is continued by the loop.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

HttpReply ApiRequest(const std::string& api, const std::string& head, std::string_view body) {
  HttpReply reply;
  const int fd = DialApi(api);
  if (fd < 0) {
    ADD_FAILURE() << "cannot connect to " << api;
    return reply;
  }
  EXPECT_TRUE(SendAll(fd, head) && SendAll(fd, body));
  std::string raw;
  char buf[64 * 1024];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto end = raw.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters, with the status at offset 9. Without a full header block the
  // status stays 0.
  if (end == std::string::npos || raw.size() < 12) {
    ADD_FAILURE() << "no HTTP answer: " << raw;
    return reply;
  }
  reply.status = std::stoi(raw.substr(9, 3));
  reply.headers = raw.substr(0, end);
  reply.body = raw.substr(end + 4);
  if (reply.headers.find("chunked") != std::string::npos) reply.body = Dechunk(reply.body);
  return reply;
}

}  // namespace halvo::e2e
