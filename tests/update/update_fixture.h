// A stand-in agent to update: an executable ("halvo-agent", the old build)
// alone in a temporary directory, a loopback HTTP server with the new build
// and broken downloads, and options that install over the stand-in and
// count exits instead of ending the test.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/matchers.h"
#include "support/read_file.h"
#include "update/update.h"

namespace halvo::update_tests {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string kOld = "#!/bin/sh\necho old build\n";
inline const std::string kNew = "#!/bin/sh\necho new build\n";

using testsupport::ReadFile;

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
    opts_.restart = [this](const std::filesystem::path&) { exits_++; };
    auto server =
        testsupport::HttpServer::Start([this](const testsupport::HttpServerRequest& req) { return Handle(req); });
    ASSERT_THAT(server, IsOk());
    server_ = std::move(*server);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // "/new" is the new build, "/moved" redirects to it, "/missing" is 404,
  // "/empty" has no body, "/big" is 64 bytes.
  testsupport::HttpServerReply Handle(const testsupport::HttpServerRequest& req) {
    testsupport::HttpServerReply r;
    if (req.target == "/new") {
      r.body = kNew;
    } else if (req.target == "/moved") {
      return testsupport::HttpServerReply::Redirect(302, "/new");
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

  Result<update::Installed> Update(const std::string& url, const std::string& sum, bool restart = false) {
    return update::Update(Context::Background(), {.url = url, .sha256 = sum, .version = "v2.0.0", .restart = restart},
                          *log_, opts_);
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "bin")) names.push_back(e.path().filename().string());
    return names;
  }
  // The directory holds the executable and nothing else.
  void ExpectOnlyExecutable(const std::string& content) {
    EXPECT_EQ(ReadFile(exe_), content);
    EXPECT_THAT(Names(), ::testing::ElementsAre("halvo-agent"));
  }
  // The executable holds content, the old build is kept beside it and the
  // update waits for the new build's first start.
  void ExpectInstalled(const std::string& content) {
    EXPECT_EQ(ReadFile(exe_), content);
    EXPECT_EQ(ReadFile(dir_ / "bin" / "halvo-agent.previous"), kOld);
    EXPECT_EQ(ReadFile(dir_ / "bin" / "halvo-agent.pending"), "v2.0.0\n");
    EXPECT_THAT(Names(), ::testing::UnorderedElementsAre("halvo-agent", "halvo-agent.previous", "halvo-agent.pending"));
  }

  fs::path dir_;
  fs::path exe_;
  std::ostringstream log_out_;
  std::shared_ptr<logger::Logger> log_;
  update::Options opts_;
  std::atomic<int> exits_{0};
  bool big_announced_ = true;
  std::unique_ptr<testsupport::HttpServer> server_;
};

}  // namespace halvo::update_tests
