// The text of a failed socket or TLS operation, as logs and errors show it.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace halvo::net {

// The error's message; for TLS failures OpenSSL's own reason prefixed with
// "tls: ", since "certificate verify failed" is what an operator needs to see.
std::string DescribeNetError(const boost::system::error_code& ec);

}  // namespace halvo::net
