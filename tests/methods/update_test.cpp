// "agent.update" over the stand-in agent of the update tests: the wire
// codes and texts of what the update refuses or fails at, and the reply of
// an update that went through.
#include "methods/update.h"

#include <string>
#include <thread>
#include <vector>

#include "protocol/agent_records.h"
#include "protocol/methods.h"
#include "support/sha256.h"
#include "update/update_fixture.h"

namespace halvo::methods {
namespace {

using namespace std::chrono_literals;
using update_tests::kNew;
using update_tests::kOld;

class UpdateMethodTest : public update_tests::UpdateTest {
 protected:
  rpc::Reply Call(const std::string& url, const std::string& sum, bool restart = false) {
    rpc::RpcRegistry methods;
    RegisterUpdateMethods(methods, log_, opts_);
    auto params = json::EncodeRaw(
        protocol::AgentUpdateParams{.url = url, .sha256 = sum, .version = "v2.0.0", .restart = restart});
    EXPECT_THAT(params, IsOk());
    return methods.calls.at(std::string(protocol::kMethodAgentUpdate))(Context::Background(), *params);
  }
};

TEST_F(UpdateMethodTest, ParamsAreCheckedBeforeAnythingIsFetched) {
  const std::string sum = testsupport::Sha256Hex(kNew);
  struct Case {
    std::string url;
    std::string sum;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"", sum, "url is required"},
           {"", "", "url is required"},
           {server_->URL() + "/new", sum.substr(1),
            "a sha256 checksum (64 hex chars) is required to verify the download"},
           {server_->URL() + "/new", sum + "0", "a sha256 checksum (64 hex chars) is required to verify the download"},
           {"HTTP" + server_->URL().substr(4) + "/new", sum, "url must be http(s)"},
           {"ftp://127.0.0.1/new", sum, "url must be http(s)"},
       }) {
    auto reply = Call(c.url, c.sum);
    ASSERT_TRUE(reply.error) << c.url;
    EXPECT_EQ(*reply.error, protocol::NewError(protocol::kCodeInvalid, c.err)) << c.url;
  }
  EXPECT_TRUE(server_->Requests().empty());
  ExpectOnlyExecutable(kOld);
}

TEST_F(UpdateMethodTest, FailuresLeaveTheOldExecutableAndNoTemporaryFile) {
  struct Case {
    std::string path;
    std::string sum;
    std::string err;
    std::string code;
  };
  const std::string wrong(64, 'a');
  for (const Case& c : std::vector<Case>{
           {"/new", wrong,
            fmt::format("checksum mismatch: downloaded {}, expected {}", testsupport::Sha256Hex(kNew), wrong),
            "invalid"},
           {"/missing", testsupport::Sha256Hex(kNew), "download: unexpected status 404 Not Found", "internal"},
           {"/empty", testsupport::Sha256Hex(""), "download: empty response", "internal"},
       }) {
    auto reply = Call(server_->URL() + c.path, c.sum);
    ASSERT_TRUE(reply.error) << c.path;
    EXPECT_EQ(*reply.error, protocol::NewError(c.code, c.err)) << c.path;
    ExpectOnlyExecutable(kOld);
  }
}

TEST_F(UpdateMethodTest, AnInstalledBuildIsAnsweredWithWhereAndWhatWasReplaced) {
  auto reply = Call(server_->URL() + "/new", testsupport::Sha256Hex(kNew), true);
  ASSERT_FALSE(reply.error) << reply.error->message;
  ASSERT_TRUE(reply.result);
  EXPECT_EQ(reply.result->text,
            fmt::format(R"({{"previousVersion":"v1.0.0","installedPath":"{}","restarting":true}})", exe_.string()));
  ExpectInstalled(kNew);
  // The exit counted here must come before the fixture goes.
  for (int i = 0; i < 100 && exits_ == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(exits_, 1);
}

}  // namespace
}  // namespace halvo::methods
