#include "net/redact.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace halvo::net {

std::string RedactedUrl(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    const auto at = url.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    const auto scheme_end = url.find("://");
    // A "://" after the last "@" is no scheme separator, so the cut then starts at 0.
    const std::size_t from = scheme_end == std::string_view::npos || scheme_end > at ? 0 : scheme_end + 3;
    return std::string(url.substr(0, from)) + "xxxxx" + std::string(url.substr(at));
  }
  if (!parsed->has_password()) return std::string(url);
  boost::urls::url u(*parsed);
  u.set_password("xxxxx");
  return std::string(u.buffer());
}

std::string UrlWithoutCredentials(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    std::string redacted = RedactedUrl(url);
    if (const auto at = redacted.find("xxxxx@"); at != std::string::npos) redacted.erase(at, 6);
    return redacted;
  }
  if (!parsed->has_userinfo()) return std::string(url);
  boost::urls::url u(*parsed);
  u.remove_userinfo();
  return std::string(u.buffer());
}

}  // namespace halvo::net
