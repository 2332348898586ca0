#include "guard.h"

#include <fmt/format.h>

#include <boost/beast/core/string.hpp>
#include <vector>

namespace halvo::devplane {
namespace {

// "host:port" as a Host header writes it, IPv6 addresses in brackets.
std::string HostPort(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool IsAllowedHost(const ApiAddress& api, std::string_view host) {
  std::vector<std::string> names{HostPort(api.host, api.port)};
  if (api.loopback) {
    names.push_back(HostPort("localhost", api.port));
    names.push_back(HostPort("127.0.0.1", api.port));
    names.push_back(HostPort("::1", api.port));
  }
  // A browser leaves out the default port.
  if (api.port == 80) {
    const std::size_t n = names.size();
    for (std::size_t i = 0; i < n; ++i) names.push_back(names[i].substr(0, names[i].rfind(':')));
  }
  for (const auto& name : names) {
    if (boost::beast::iequals(name, host)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> RefuseRequest(const ApiAddress& api, std::string_view host,
                                         std::optional<std::string_view> origin) {
  if (!IsAllowedHost(api, host)) {
    return fmt::format("host {:?} is not this api's address", std::string(host));
  }
  // The API's own pages have the origin of the address that served them.
  if (origin && !boost::beast::iequals(*origin, fmt::format("http://{}", host))) {
    return fmt::format("requests from pages of {:?} are not accepted", std::string(*origin));
  }
  return std::nullopt;
}

}  // namespace halvo::devplane
