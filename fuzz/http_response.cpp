// The self-update download's HTTP handling: status line, headers, sized,
// chunked or unbounded bodies, and redirects, through the agent's real
// HTTP client. The environment names a proxy on the loopback address that
// answers every request (each connection with the next of the input's
// replies, separated by "#HOP#\n"), so no request ever leaves the machine
// whatever the redirects say. A download that succeeds is a file no longer
// than the limit whose checksum is the one reported; one that fails leaves
// no file behind.
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>

#include "platform/small_file.h"
#include "reply_server.h"
#include "support.h"
#include "update/download.h"

namespace {

using halvo::fuzz::AsText;
namespace fs = std::filesystem;

std::string Sha256Hex(std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), sum, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 15];
  }
  return out;
}

halvo::fuzz::ReplyServer& Proxy() {
  static halvo::fuzz::ReplyServer* server = [] {
    auto* s = new halvo::fuzz::ReplyServer(/*unix_socket=*/false);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(s->Port());
    // Set before any thread of the client reads the environment.
    ::setenv("HTTP_PROXY", proxy.c_str(), 1);
    ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
    ::unsetenv("NO_PROXY");
    ::unsetenv("no_proxy");
    ::unsetenv("http_proxy");
    ::unsetenv("https_proxy");
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& proxy = Proxy();
  if (size < 1) return 0;
  const std::uint64_t max_bytes = 1 + data[0] * 16;

  auto hops = std::make_shared<std::vector<std::string>>();
  std::string_view rest = AsText(data + 1, size - 1);
  while (true) {
    const std::size_t cut = rest.find("#HOP#\n");
    hops->emplace_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 6);
  }
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  proxy.SetHandler([hops, next](const std::string&) {
    const std::size_t i = std::min(next->fetch_add(1), hops->size() - 1);
    return halvo::fuzz::Answer{(*hops)[i], false};
  });

  const fs::path dir = halvo::fuzz::EmptyDir("download");
  auto [ctx, cancel] = halvo::WithTimeout(halvo::Context::Background(), std::chrono::seconds(20));
  auto got = halvo::update::DownloadTo(ctx, "http://updates.invalid/halvo-agent", dir, max_bytes);
  if (got) {
    auto body = halvo::ReadSmallFile(got->path, max_bytes + 1);
    FUZZ_CHECK(body.has_value());
    FUZZ_CHECK(!body->empty() && body->size() <= max_bytes);
    FUZZ_CHECK(got->sha256 == Sha256Hex(*body));
    FUZZ_CHECK(got->path.parent_path() == dir);
  } else {
    FUZZ_CHECK(fs::is_empty(dir));
  }
  return 0;
}
