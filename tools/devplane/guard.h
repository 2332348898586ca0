// Which requests the devplane's API answers. The API drives root shells on
// the agents' hosts, and any web page a person visits can make the browser
// send requests to it: simple POSTs need no CORS preflight, WebSockets
// ignore CORS entirely, and DNS rebinding lets another site's name resolve
// to the loopback address. So a request must name the API itself in its
// Host header, and a request from a page (it carries an Origin header) must
// come from the API's own pages. Clients that are not browsers, like curl,
// send no Origin and keep working.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvo::devplane {

struct ApiAddress {
  // The address the connection came in on, as the socket reports it
  // (never the unspecified 0.0.0.0 or ::).
  std::string host;
  std::uint16_t port = 0;
  // Whether that address is a loopback one: then localhost, 127.0.0.1 and
  // [::1] with the port are accepted names too.
  bool loopback = false;
};

// Why the request with these headers is refused, or nothing when it may
// go on. `origin` is absent when the request has no Origin header.
std::optional<std::string> RefuseRequest(const ApiAddress& api, std::string_view host,
                                         std::optional<std::string_view> origin);

}  // namespace halvo::devplane
