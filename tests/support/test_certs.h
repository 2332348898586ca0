// Certificates for tests of TLS clients and servers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace halvo::testsupport {

// A self-signed certificate and its key, made with the openssl command:
// "cert.pem" and "key.pem" in dir (with the given name prefix). sans is
// the subjectAltName list ("DNS:localhost,IP:127.0.0.1"). Fails with a
// message that says to install openssl when the command is missing.
struct CertFiles {
  std::string cert;
  std::string key;
};
Result<CertFiles> MakeSelfSignedCert(const std::filesystem::path& dir, std::string_view prefix, std::string_view sans);

}  // namespace halvo::testsupport
