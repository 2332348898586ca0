// Self-update against loopback HTTP(S) servers, installing over a stand-in
// executable in a temporary directory: what is checked before anything is
// fetched, what each failure leaves on disk (nothing new, the old file
// untouched), and the delayed exit.
#include "update/update.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rpc/wire_rules.h"
#include "support/http_server.h"
#include "support/sha256.h"
#include "support/matchers.h"
#include "support/test_certs.h"

namespace halvo::update {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::HttpServer;
using testsupport::HttpServerReply;
using testsupport::HttpServerRequest;
namespace fs = std::filesystem;

const Context bg = Context::Background();
const std::string kOld = "#!/bin/sh\necho old build\n";
const std::string kNew = "#!/bin/sh\necho new build\n";

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string read(const fs::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("halvo-update-{}-{}", ::getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    exe_ = dir_ / "bin" / "halvo-agent";
    std::ofstream(exe_) << kOld;
    fs::permissions(exe_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    log_ = *logger::New("info", "json", &log_out_);
    opts_.executable = [this]() -> Result<fs::path> { return fs::canonical(exe_); };
    opts_.version = "v1.0.0";
    opts_.exit_delay = 200ms;
    opts_.exit = [this] { exits_++; };
    auto server = HttpServer::Start([this](const HttpServerRequest& req) { return handle(req); });
    ASSERT_THAT(server, IsOk());
    server_ = std::move(*server);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // "/new" is the new build, "/moved" redirects to it, "/missing" is 404,
  // "/empty" has no body, "/big" is 64 bytes.
  HttpServerReply handle(const HttpServerRequest& req) {
    HttpServerReply r;
    if (req.target == "/new") {
      r.body = kNew;
    } else if (req.target == "/moved") {
      return HttpServerReply::Redirect(302, "/new");
    } else if (req.target == "/empty") {
      r.announce_length = false;
    } else if (req.target == "/big") {
      r.body = std::string(64, 'x');
      r.announce_length = big_announced_;
    } else {
      r.status = 404;
      r.reason = "Not Found";
    }
    return r;
  }

  Result<protocol::AgentUpdateResult> update(const std::string& url, const std::string& sum, bool restart = false) {
    return Update(bg, {.url = url, .sha256 = sum, .version = "v2.0.0", .restart = restart}, *log_, opts_);
  }

  // The directory holds the executable and nothing else.
  void expectOnlyExecutable(const std::string& content) {
    EXPECT_EQ(read(exe_), content);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "bin")) names.push_back(e.path().filename().string());
    EXPECT_THAT(names, ::testing::ElementsAre("halvo-agent"));
  }

  fs::path dir_;
  fs::path exe_;
  std::ostringstream log_out_;
  std::shared_ptr<logger::Logger> log_;
  Options opts_;
  std::atomic<int> exits_{0};
  bool big_announced_ = true;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(UpdateTest, InstallsABuildWhoseChecksumMatchesInAnyCase) {
  auto r = update(server_->URL() + "/new", upper(testsupport::Sha256Hex(kNew)));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, (protocol::AgentUpdateResult{.previous_version = "v1.0.0",
                                             .installed_path = exe_.string(),
                                             .restarting = false}));
  expectOnlyExecutable(kNew);
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(exits_, 0);
  EXPECT_EQ(log_out_.str(), "");
}

TEST_F(UpdateTest, ParamsAreCheckedBeforeAnythingIsFetched) {
  const std::string sum = testsupport::Sha256Hex(kNew);
  struct Case {
    std::string url;
    std::string sum;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"", sum, "url is required"},
           {"", "", "url is required"},
           {server_->URL() + "/new", sum.substr(1), "a sha256 checksum (64 hex chars) is required to verify the download"},
           {server_->URL() + "/new", sum + "0", "a sha256 checksum (64 hex chars) is required to verify the download"},
           {"HTTP" + server_->URL().substr(4) + "/new", sum, "url must be http(s)"},
           {"ftp://127.0.0.1/new", sum, "url must be http(s)"},
       }) {
    auto r = update(c.url, c.sum);
    ASSERT_THAT(r, IsError(::testing::Eq(c.err))) << c.url;
    EXPECT_EQ(rpc::perr(r.error()).code, "invalid");
  }
  EXPECT_TRUE(server_->Requests().empty());
  expectOnlyExecutable(kOld);
}

TEST_F(UpdateTest, FailuresLeaveTheOldExecutableAndNoTemporaryFile) {
  struct Case {
    std::string path;
    std::string sum;
    std::string err;
    std::string code;
  };
  const std::string wrong(64, 'a');
  for (const Case& c : std::vector<Case>{
           {"/new", wrong, fmt::format("checksum mismatch: downloaded {}, expected {}", testsupport::Sha256Hex(kNew), wrong), "invalid"},
           {"/missing", testsupport::Sha256Hex(kNew), "download: unexpected status 404 Not Found", "internal"},
           {"/empty", testsupport::Sha256Hex(""), "download: empty response", "internal"},
       }) {
    auto r = update(server_->URL() + c.path, c.sum);
    ASSERT_THAT(r, IsError(::testing::Eq(c.err))) << c.path;
    EXPECT_EQ(rpc::perr(r.error()).code, c.code) << c.path;
    expectOnlyExecutable(kOld);
  }
}

TEST_F(UpdateTest, ABodyOverTheCapIsRefused) {
  opts_.max_bytes = 63;
  for (bool announced : {true, false}) {
    big_announced_ = announced;
    auto r = update(server_->URL() + "/big", testsupport::Sha256Hex(std::string(64, 'x')));
    EXPECT_THAT(r, IsError(HasSubstr("download: "))) << announced;
    expectOnlyExecutable(kOld);
  }
  opts_.max_bytes = 64;
  EXPECT_THAT(update(server_->URL() + "/big", testsupport::Sha256Hex(std::string(64, 'x'))), IsOk());
}

TEST_F(UpdateTest, FollowsRedirects) {
  ASSERT_THAT(update(server_->URL() + "/moved", testsupport::Sha256Hex(kNew)), IsOk());
  expectOnlyExecutable(kNew);
  ASSERT_EQ(server_->Requests().size(), 2u);
}

TEST_F(UpdateTest, DownloadsOverHttpsTrustedThroughSslCertFile) {
  auto cert = testsupport::MakeSelfSignedCert(dir_, "", "DNS:localhost,IP:127.0.0.1");
  ASSERT_THAT(cert, IsOk());
  auto tls = HttpServer::Start([this](const HttpServerRequest& req) { return handle(req); },
                               {.tls_cert_file = cert->cert, .tls_key_file = cert->key});
  ASSERT_THAT(tls, IsOk());
  const char* before = ::getenv("SSL_CERT_FILE");
  const std::string saved = before ? before : "";
  ::setenv("SSL_CERT_FILE", (dir_ / "missing.pem").c_str(), 1);
  EXPECT_THAT(update((*tls)->URL() + "/new", testsupport::Sha256Hex(kNew)), IsError(HasSubstr("download: ")));
  expectOnlyExecutable(kOld);
  ::setenv("SSL_CERT_FILE", cert->cert.c_str(), 1);
  auto r = update((*tls)->URL() + "/new", testsupport::Sha256Hex(kNew));
  if (before) ::setenv("SSL_CERT_FILE", saved.c_str(), 1); else ::unsetenv("SSL_CERT_FILE");
  ASSERT_THAT(r, IsOk());
  expectOnlyExecutable(kNew);
}

TEST_F(UpdateTest, AnExecutableReachedThroughALinkIsReplacedAtItsTarget) {
  const fs::path link = dir_ / "halvo-agent";
  fs::create_symlink(exe_, link);
  opts_.executable = [&]() -> Result<fs::path> { return fs::canonical(link); };
  auto r = update(server_->URL() + "/new", testsupport::Sha256Hex(kNew));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->installed_path, exe_.string());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(link), kNew);
  expectOnlyExecutable(kNew);
}

TEST_F(UpdateTest, AnExecutableThatCannotBeFoundOrWrittenBesideFails) {
  opts_.executable = [&]() -> Result<fs::path> { return dir_ / "no-such-dir" / "halvo-agent"; };
  EXPECT_THAT(update(server_->URL() + "/new", testsupport::Sha256Hex(kNew)), IsError(HasSubstr("no-such-dir")));
  opts_.executable = []() -> Result<fs::path> { return Fail(Error("gone")); };
  auto r = update(server_->URL() + "/new", testsupport::Sha256Hex(kNew));
  EXPECT_THAT(r, IsError(::testing::Eq("locate own binary: gone")));
  expectOnlyExecutable(kOld);
}

TEST_F(UpdateTest, RestartExitsAfterTheDelay) {
  std::promise<Clock::time_point> exited;
  opts_.exit = [&] { exited.set_value(Clock::now()); };
  auto r = update(server_->URL() + "/new", testsupport::Sha256Hex(kNew), true);
  const auto replied = Clock::now();
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->restarting);
  expectOnlyExecutable(kNew);
  auto fut = exited.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  // The exit comes after the reply, not with it.
  EXPECT_GE(fut.get() - replied, 150ms);
  EXPECT_THAT(log_out_.str(), HasSubstr(R"("msg":"agent updated, exiting so the supervisor starts the new binary")"));
  EXPECT_THAT(log_out_.str(), HasSubstr(fmt::format(R"("path":"{}","version":"v2.0.0")", exe_.string())));
}

TEST(OwnExecutableTest, IsTheRunningFileResolved) {
  auto exe = ownExecutable();
  ASSERT_THAT(exe, IsOk());
  EXPECT_EQ(*exe, fs::canonical("/proc/self/exe"));
}

}  // namespace
}  // namespace halvo::update
