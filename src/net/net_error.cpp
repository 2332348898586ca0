/*
 * Turns a Boost error code into text, falling back to OpenSSL's rendering of the numeric code when
 * a TLS-category error has an empty message.
 */
#include "net/net_error.h"

#include <fmt/format.h>
#include <openssl/err.h>

#include <boost/asio/ssl/error.hpp>

namespace halvo::net {

std::string DescribeNetError(const boost::system::error_code& ec) {
  if (ec.category() == boost::asio::error::get_ssl_category()) {
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    return fmt::format("tls: {}", ec.message().empty() ? buf : ec.message());
  }
  return ec.message();
}

}  // namespace halvo::net
