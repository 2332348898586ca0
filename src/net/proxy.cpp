/*
 * Decides whether a connection goes direct or through a proxy, and splits the proxy's URL into the
 * parts a dialer needs. ProxyFor tests in order: loopback host, proxy variable for the scheme,
 * exemption list, and only then the proxy URL itself, so a malformed setting fails just the
 * connections that would use it. Variables are read through the EnvLookup passed in, and no state
 * is kept between calls. Exemption matching compares addresses as 16 bytes and names as lower-case
 * text.
 */
#include "net/proxy.h"

#include <arpa/inet.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cstring>

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <vector>

#include "core/base64.h"
#include "core/strings.h"
#include "net/redact.h"

namespace halvo::net {

namespace {

// A variable set to the empty string counts as unset, so the lower-case name is still tried after
// an empty upper-case one.
std::optional<std::string> FirstSet(const EnvLookup& env, std::string_view upper, std::string_view lowercase) {
  for (auto name : {upper, lowercase}) {
    if (auto v = env(name); v && !v->empty()) return v;
  }
  return std::nullopt;
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped), or nothing.
std::optional<std::array<unsigned char, 16>> ParseIp(std::string_view text) {
  std::string s(text);
  std::array<unsigned char, 16> out{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool IsLoopback(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto ip = ParseIp(host);
  if (!ip) return false;
  static const std::array<unsigned char, 16> kV6loop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bool v4 = (*ip)[10] == 0xff && (*ip)[11] == 0xff &&
                  std::all_of(ip->begin(), ip->begin() + 10, [](auto b) { return b == 0; });
  return (v4 && (*ip)[12] == 127) || *ip == kV6loop;
}

bool InCidr(const std::array<unsigned char, 16>& ip, std::string_view cidr) {
  const auto slash = cidr.find('/');
  auto net = ParseIp(cidr.substr(0, slash));
  if (!net) return false;
  int bits = 0;
  const auto digits = cidr.substr(slash + 1);
  if (digits.empty() || digits.size() > 3) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  const bool v4 = cidr.substr(0, slash).find(':') == std::string_view::npos;
  if (v4) bits += 96;
  if (bits > 128) return false;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip[i] & mask) != ((*net)[i] & mask)) return false;
  }
  return true;
}

// Whether one NO_PROXY entry exempts host:port.
bool Exempts(std::string_view entry, std::string_view host, std::string_view port) {
  if (entry == "*") return true;
  if (entry.find('/') != std::string_view::npos) {
    auto ip = ParseIp(host);
    return ip && InCidr(*ip, entry);
  }
  std::string_view entry_port;
  // "host:port" and "[v6]:port"; a bare IPv6 address has several colons.
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < entry.size() && entry[close + 1] == ':') entry_port = entry.substr(close + 2);
    entry = entry.substr(1, close - 1);
  } else if (const auto colon = entry.rfind(':'); colon != std::string_view::npos && entry.find(':') == colon) {
    entry_port = entry.substr(colon + 1);
    entry = entry.substr(0, colon);
  }
  if (!entry_port.empty() && entry_port != port) return false;
  // Comparing bytes rather than text lets different spellings of one IPv6 address match; an
  // address entry never falls through to the suffix rules for names.
  if (auto ip = ParseIp(entry)) {
    auto hip = ParseIp(host);
    return hip && *hip == *ip;
  }
  // "*.example.com" becomes ".example.com", which matches subdomains but not example.com itself.
  if (entry.starts_with("*.")) entry.remove_prefix(1);
  if (entry.starts_with('.')) return host.ends_with(entry);
  // The dot check keeps the match on a label boundary: "example.com" covers api.example.com but
  // not badexample.com.
  return host == entry ||
         (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.');
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Result<std::optional<Proxy>> ProxyFor(std::string_view scheme, std::string_view host, std::string_view port,
                                      const EnvLookup& env) {
  const std::string h = ToLower(host);
  if (IsLoopback(h)) return std::nullopt;
  const bool secure = scheme == "wss" || scheme == "https";
  auto setting = secure ? FirstSet(env, "HTTPS_PROXY", "https_proxy") : FirstSet(env, "HTTP_PROXY", "http_proxy");
  if (!setting) return std::nullopt;

  if (auto no = FirstSet(env, "NO_PROXY", "no_proxy")) {
    std::string_view rest = *no;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      // Entries are lower-cased like the host, since Exempts compares case-sensitively; blank
      // ones, as in "a,,b", are skipped.
      const std::string entry = ToLower(Trim(rest.substr(0, comma), " \t"));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (!entry.empty() && Exempts(entry, h, port)) return std::nullopt;
    }
  }

  std::string text = *setting;
  // Without a scheme, "px:3128" could be read as a URL whose scheme is "px".
  if (text.find("://") == std::string::npos) text = "http://" + text;
  // Taken before parsing, so that the parse error can also name the proxy in its redacted form.
  const std::string display = RedactedUrl(text);
  auto url = boost::urls::parse_uri(text);
  if (!url) return Fail(Error(fmt::format("proxy {}: {}", display, url.error().message())));
  const std::string proxy_scheme = ToLower(url->scheme());
  if (proxy_scheme != "http" && proxy_scheme != "https") {
    return Fail(Error(fmt::format("proxy {}: only http:// and https:// proxies are supported", display)));
  }
  Proxy p;
  p.tls = proxy_scheme == "https";
  p.display = display;
  p.host = url->host_type() == boost::urls::host_type::ipv6 ? url->host_ipv6_address().to_string()
                                                            : std::string(url->host());
  // "http://px:" has a port, an empty one: the scheme's default, as for
  // any URL, not a connection to port "".
  p.port = !url->port().empty() ? std::string(url->port()) : (p.tls ? "443" : "80");
  if (p.host.empty()) return Fail(Error(fmt::format("proxy {}: missing host", display)));
  if (url->has_userinfo()) {
    // user() and password() return percent-decoded text, so "p%40ss" is encoded as "p@ss".
    p.authorization = "Basic " + Base64Encode(std::string(url->user()) + ":" + std::string(url->password()));
  }
  return std::optional<Proxy>(std::move(p));
}

}  // namespace halvo::net
