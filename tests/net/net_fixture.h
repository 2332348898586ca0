// What the transport tests share: one certificate for every name they use,
// trusted by this process through SSL_CERT_FILE; proxy environments; a sink
// that keeps what it is given.
#pragma once

#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/byte_io.h"
#include "net/proxy.h"
#include "support/test_certs.h"

namespace halvo::net {

// Host names that only the test proxy knows.
inline constexpr std::string_view kProxiedHost = "controlplane.test";

// The certificate of every test server and proxy: localhost, 127.0.0.1 and
// kProxiedHost. Made once per process; SSL_CERT_FILE points at it.
inline const testsupport::CertFiles& TestCert() {
  static const testsupport::CertFiles kFiles = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "halvo-net-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    auto made =
        testsupport::MakeSelfSignedCert(dir, "", fmt::format("DNS:localhost,IP:127.0.0.1,DNS:{}", kProxiedHost));
    if (!made) throw std::runtime_error(made.error().Message());
    ::setenv("SSL_CERT_FILE", made->cert.c_str(), 1);
    static struct Cleanup {
      std::string dir;
      ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{dir};
    return *made;
  }();
  return kFiles;
}

inline EnvLookup EnvOf(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The Sec-WebSocket-Accept a server answers the client's key with.
inline std::string AcceptKey(std::string_view key) {
  const std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

class StringSink final : public ByteSink {
 public:
  Result<std::size_t> Write(std::string_view data) override {
    data_.append(data);
    if (on_write) on_write();
    return data.size();
  }
  const std::string& data() const { return data_; }
  std::function<void()> on_write;

 private:
  std::string data_;
};

}  // namespace halvo::net
