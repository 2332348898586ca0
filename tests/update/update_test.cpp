// Self-update against loopback HTTP(S) servers, installing over a stand-in
// executable in a temporary directory: what each failure leaves on disk
// (nothing new, the old file untouched), where a linked executable is
// replaced, and the delayed exit. What is refused before anything is
// fetched, and the codes of the failures, are tested with "agent.update".
#include "update/update.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <thread>

#include "support/sha256.h"
#include "support/test_certs.h"
#include "update/update_fixture.h"

namespace halvo::update {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using testsupport::HttpServer;
using testsupport::HttpServerRequest;
using update_tests::kNew;
using update_tests::kOld;
using update_tests::ReadFile;
using update_tests::UpdateTest;
namespace fs = std::filesystem;

// The unsigned char parameter keeps std::toupper defined for any byte value. Digits pass through
// unchanged, so a hex digest changes only in its letters.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

TEST_F(UpdateTest, InstallsABuildWhoseChecksumMatchesInAnyCase) {
  auto r = Update(server_->URL() + "/new", Upper(testsupport::Sha256Hex(kNew)));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, (Installed{.previous_version = "v1.0.0", .installed_path = exe_.string(), .restarting = false}));
  ExpectInstalled(kNew);
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(exits_, 0);
  EXPECT_EQ(log_out_.str(), "");
}

// The cap is one byte short of the 64-byte body. The digest in the error is that of the first 63
// bytes, which proves that the download was cut at the cap and then hashed.
TEST_F(UpdateTest, ABodyOverTheCapIsCutThereAndFailsItsChecksum) {
  opts_.max_bytes = 63;
  const std::string whole = testsupport::Sha256Hex(std::string(64, 'x'));
  for (bool announced : {true, false}) {
    big_announced_ = announced;
    auto r = Update(server_->URL() + "/big", whole);
    EXPECT_THAT(r, AllOf(ErrorIs(kErrChecksumMismatch),
                         IsError(HasSubstr("checksum mismatch: downloaded " +
                                           testsupport::Sha256Hex(std::string(63, 'x')) + ", expected " + whole))))
        << announced;
    ExpectOnlyExecutable(kOld);
  }
  // The cap is inclusive: a body of exactly 64 bytes passes whole.
  opts_.max_bytes = 64;
  EXPECT_THAT(Update(server_->URL() + "/big", testsupport::Sha256Hex(std::string(64, 'x'))), IsOk());
}

TEST_F(UpdateTest, FollowsRedirects) {
  ASSERT_THAT(Update(server_->URL() + "/moved", testsupport::Sha256Hex(kNew)), IsOk());
  ExpectInstalled(kNew);
  ASSERT_EQ(server_->Requests().size(), 2u);
}

TEST_F(UpdateTest, DownloadsOverHttpsTrustedThroughSslCertFile) {
  auto cert = testsupport::MakeSelfSignedCert(dir_, "", "DNS:localhost,IP:127.0.0.1");
  ASSERT_THAT(cert, IsOk());
  auto tls = HttpServer::Start([this](const HttpServerRequest& req) { return Handle(req); },
                               {.tls_cert_file = cert->cert, .tls_key_file = cert->key});
  ASSERT_THAT(tls, IsOk());
  const char* before = ::getenv("SSL_CERT_FILE");
  const std::string saved = before ? before : "";
  ::setenv("SSL_CERT_FILE", (dir_ / "missing.pem").c_str(), 1);
  EXPECT_THAT(Update((*tls)->URL() + "/new", testsupport::Sha256Hex(kNew)), IsError(HasSubstr("download: ")));
  ExpectOnlyExecutable(kOld);
  ::setenv("SSL_CERT_FILE", cert->cert.c_str(), 1);
  auto r = Update((*tls)->URL() + "/new", testsupport::Sha256Hex(kNew));
  if (before)
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
  ASSERT_THAT(r, IsOk());
  ExpectInstalled(kNew);
}

TEST_F(UpdateTest, AnExecutableReachedThroughALinkIsReplacedAtItsTarget) {
  const fs::path link = dir_ / "halvo-agent";
  fs::create_symlink(exe_, link);
  opts_.executable = [&]() -> Result<fs::path> { return fs::canonical(link); };
  auto r = Update(server_->URL() + "/new", testsupport::Sha256Hex(kNew));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->installed_path, exe_.string());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(link), kNew);
  ExpectInstalled(kNew);
}

// The first lookup succeeds but names a directory that does not exist, so the failure comes from
// writing there. The second lookup fails itself, and its message comes back behind a prefix.
TEST_F(UpdateTest, AnExecutableThatCannotBeFoundOrWrittenBesideFails) {
  opts_.executable = [&]() -> Result<fs::path> { return dir_ / "no-such-dir" / "halvo-agent"; };
  EXPECT_THAT(Update(server_->URL() + "/new", testsupport::Sha256Hex(kNew)), IsError(HasSubstr("no-such-dir")));
  opts_.executable = []() -> Result<fs::path> { return Fail(Error("gone")); };
  auto r = Update(server_->URL() + "/new", testsupport::Sha256Hex(kNew));
  EXPECT_THAT(r, IsError(::testing::Eq("locate own binary: gone")));
  ExpectOnlyExecutable(kOld);
}

TEST_F(UpdateTest, RestartExitsAfterTheDelay) {
  std::promise<Clock::time_point> exited;
  opts_.restart = [&](const std::filesystem::path&) { exited.set_value(Clock::now()); };
  auto r = Update(server_->URL() + "/new", testsupport::Sha256Hex(kNew), true);
  const auto replied = Clock::now();
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->restarting);
  ExpectInstalled(kNew);
  auto fut = exited.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  // The exit comes after the reply, not with it.
  EXPECT_GE(fut.get() - replied, 150ms);
  EXPECT_THAT(log_out_.str(), HasSubstr(R"("msg":"agent updated, exiting so the supervisor starts the new binary")"));
  EXPECT_THAT(log_out_.str(), HasSubstr(fmt::format(R"("path":"{}","version":"v2.0.0")", exe_.string())));
}

// On Linux /proc/self/exe links to the file of the running process, which gives an independent
// answer to compare with.
TEST(OwnExecutableTest, IsTheRunningFileResolved) {
  auto exe = OwnExecutable();
  ASSERT_THAT(exe, IsOk());
  EXPECT_EQ(*exe, fs::canonical("/proc/self/exe"));
}

}  // namespace
}  // namespace halvo::update
