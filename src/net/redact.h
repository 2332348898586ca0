// URLs as they may appear in logs and error texts.
#pragma once

#include <string>
#include <string_view>

namespace halvo::net {

// The URL with the password of its user information replaced by "xxxxx";
// unchanged when it has none. Text that does not parse as a URL but holds
// an "@" loses everything between the scheme and the last "@", since a
// credential may hide there that no parser can point to.
std::string RedactedUrl(std::string_view url);

// The URL without its user information at all (user name and password):
// what a status line shows. Text that does not parse as a URL is treated
// as RedactedUrl does, and loses the "xxxxx@" too.
std::string UrlWithoutCredentials(std::string_view url);

}  // namespace halvo::net
