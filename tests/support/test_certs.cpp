/*
 * Looks for openssl at a few fixed paths, then runs it once to write a key and a certificate, and
 * returns their paths. A missing command, a failed run and an unsuccessful exit status each give
 * an error of their own.
 */
#include "support/test_certs.h"

#include <fmt/format.h>

#include "support/child_process.h"

namespace halvo::testsupport {

namespace fs = std::filesystem;

Result<CertFiles> MakeSelfSignedCert(const fs::path& dir, std::string_view prefix, std::string_view sans) {
  std::string openssl;
  for (const char* candidate : {"/usr/bin/openssl", "/usr/local/bin/openssl", "/bin/openssl"}) {
    if (fs::exists(candidate)) {
      openssl = candidate;
      break;
    }
  }
  if (openssl.empty()) {
    return Fail(Error("the openssl command is missing: install openssl (apt-get install openssl)"));
  }
  // The prefix is joined as it stands, so "a-" gives a-cert.pem and a-key.pem.
  CertFiles files{(dir / fmt::format("{}cert.pem", prefix)).string(),
                  (dir / fmt::format("{}key.pem", prefix)).string()};
  auto r = RunChild(openssl,
                    {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-addext",
                     fmt::format("subjectAltName={}", sans), "-days", "1", "-keyout", files.key, "-out", files.cert},
                    {"PATH=/usr/bin:/bin", "HOME=" + dir.string()}, std::chrono::seconds(60));
  if (!r) return Fail(Wrap("openssl req", r.error()));
  // A result from RunChild does not mean openssl succeeded; its status is checked separately, and
  // its error output goes into the message.
  if (!r->status.Success()) {
    return Fail(Error(fmt::format("openssl req: {}: {}", r->status.String(), r->err)));
  }
  return files;
}

}  // namespace halvo::testsupport
