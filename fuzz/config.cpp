// The URLs an operator or the environment hands the agent: the control
// plane's URL (configuration and connection target), proxy settings with
// their exceptions, and Location values resolved against a URL. A password
// in a URL never reaches an error text or a display form, and the token
// never reaches a configuration error.
#include <boost/url/parse.hpp>

#include "net/dialer.h"
#include "net/proxy.h"
#include "net/redact.h"
#include "platform/config.h"
#include "support.h"

namespace {

using halvo::fuzz::AsText;
namespace net = halvo::net;

constexpr std::string_view kToken = "tok-9f3a2c";

std::vector<std::string> Lines(std::string_view s) {
  std::vector<std::string> out;
  while (out.size() < 5) {
    const std::size_t at = s.find('\n');
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  out.resize(5);
  return out;
}

// The userinfo text ":<password>@" of url when it carries a password that
// appears nowhere else in it, else empty: a text that must not show.
std::string SecretOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_password()) return {};
  const std::string secret = ":" + std::string(parsed->encoded_password()) + "@";
  // "xxxxx" is what the redaction writes in its place.
  if (secret.size() < 4 || secret == ":xxxxx@" || url.find(secret) != url.rfind(secret)) return {};
  return secret;
}

void CheckHidden(std::string_view text, const std::string& secret) {
  if (!secret.empty()) FUZZ_CHECK(text.find(secret) == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Lines: server URL, proxy setting, NO_PROXY, heartbeat interval, a
  // Location to resolve against the server URL.
  const auto lines = Lines(AsText(data, size));
  const std::string& server = lines[0];

  auto cfg = halvo::config::AgentFromLookup([&](std::string_view name) -> std::optional<std::string> {
    if (name == "HALVO_AGENT_SERVER_URL") return server;
    if (name == "HALVO_AGENT_TOKEN") return std::string(kToken);
    if (name == "HALVO_AGENT_HEARTBEAT_INTERVAL" && !lines[3].empty()) return lines[3];
    return std::nullopt;
  });
  // Only the token variable may bring the token's text in.
  if (!cfg && AsText(data, size).find(kToken) == std::string_view::npos) {
    FUZZ_CHECK(cfg.error().Message().find(kToken) == std::string::npos);
  }

  const std::string server_secret = SecretOf(server);
  CheckHidden(net::RedactedUrl(server), server_secret);

  auto target = net::dial::ParseTarget(server, {"ws", "wss", "http", "https"});
  if (!target) {
    CheckHidden(target.error().Message(), server_secret);
    return 0;
  }
  FUZZ_CHECK(target->path.starts_with('/'));
  FUZZ_CHECK(target->tls == (target->scheme == "wss" || target->scheme == "https"));
  FUZZ_CHECK(!target->port.empty());

  const std::string proxy_secret =
      SecretOf(lines[1].find("://") == std::string::npos ? "http://" + lines[1] : lines[1]);
  auto proxy = net::ProxyFor(target->scheme, target->host, target->port, [&](std::string_view name) {
    if (name == "HTTPS_PROXY" || name == "HTTP_PROXY") return std::optional<std::string>(lines[1]);
    if (name == "NO_PROXY") return std::optional<std::string>(lines[2]);
    return std::optional<std::string>();
  });
  if (!proxy) {
    CheckHidden(proxy.error().Message(), proxy_secret);
  } else if (*proxy) {
    CheckHidden((*proxy)->display, proxy_secret);
    FUZZ_CHECK(!(*proxy)->host.empty() && !(*proxy)->port.empty());
  }

  if (auto next = net::dial::ResolveLocation(server, lines[4])) {
    (void)net::dial::ParseTarget(*next, {"http", "https"});
  }
  return 0;
}
