// Which HTTP proxy, if any, a connection goes through, chosen from the usual
// environment variables as other tools on the host choose it: HTTPS_PROXY
// for wss and https, HTTP_PROXY for ws and http (upper case first, then
// lower case), NO_PROXY/no_proxy listing exceptions ("*", host names that
// also cover their subdomains, ".domain" for subdomains only, IP addresses,
// CIDR blocks, each optionally with ":port"). Loopback destinations never
// use a proxy.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace halvo::net {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvLookup ProcessEnv();

struct Proxy {
  std::string host;  // without brackets for IPv6
  std::string port;
  // An https:// proxy: the connection to the proxy itself is TLS, verified
  // like any server's.
  bool tls = false;
  // "Basic ..." when the proxy URL carries user information, else empty.
  std::string authorization;
  // The proxy's URL as error texts may show it: password replaced.
  std::string display;
};

// The proxy for a connection to host:port of a ws, wss, http or https URL,
// or nothing for a direct connection. A proxy setting that is not an http://
// or https:// URL (or a bare host:port) is an error; its text never holds
// the setting's password.
Result<std::optional<Proxy>> ProxyFor(std::string_view scheme, std::string_view host, std::string_view port,
                                      const EnvLookup& env);

}  // namespace halvo::net
