// What of the agent's environment reaches its children: everything but the
// token, and URLs without their credentials.
#include "platform/child_env.h"

#include <stdlib.h>

#include <span>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/matchers.h"

namespace halvo::process {
namespace {

using ::testing::ElementsAre;

TEST(ChildEnvTest, DropsTheTokenAndTheCredentialsOfProxiesAndTheServerUrl) {
  const std::vector<std::string> agent = {
      "PATH=/usr/bin:/bin",
      "HALVO_AGENT_TOKEN=s3cret",
      "HALVO_AGENT_SERVER_URL=https://agent:pw@cp.example.com/base",
      "https_proxy=http://user:p@ss@proxy.example.com:3128/",
      "HTTP_PROXY=user:pw@proxy.example.com:3128",
      "ALL_PROXY=socks5://proxy.example.com:1080",
      "no_proxy=localhost,.internal",
      "HALVO_AGENT_LOG_LEVEL=debug",
      "NOT_A_PROXY_URL=http://u:p@host/",
  };
  EXPECT_THAT(WithoutSecrets(agent),
              ElementsAre("PATH=/usr/bin:/bin", "HALVO_AGENT_SERVER_URL=https://cp.example.com/base",
                          "https_proxy=http://proxy.example.com:3128/", "HTTP_PROXY=proxy.example.com:3128",
                          "ALL_PROXY=socks5://proxy.example.com:1080", "no_proxy=localhost,.internal",
                          "HALVO_AGENT_LOG_LEVEL=debug", "NOT_A_PROXY_URL=http://u:p@host/"));
}

TEST(ChildEnvTest, UserInformationEndsAtTheAuthority) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://u:p@proxy:3128", "http://proxy:3128"},
      {"http://u@proxy", "http://proxy"},
      {"http://proxy/path@not-userinfo", "http://proxy/path@not-userinfo"},
      {"http://proxy?q=a@b", "http://proxy?q=a@b"},
      {"u:p@proxy", "proxy"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(WithoutUserInfo(in), want) << in;
}

// The runner's default environment is the one without secrets.
TEST(ChildEnvTest, AChildStartedWithTheDefaultEnvironmentSeesNoToken) {
  ::setenv("HALVO_AGENT_TOKEN", "s3cret-for-the-child-test", 1);
  Options opts;
  opts.program = "/bin/sh";
  opts.args = {"-c", "env"};
  opts.out = Stdio::Pipe();
  auto child = Process::Start(opts);
  ::unsetenv("HALVO_AGENT_TOKEN");
  ASSERT_THAT(child, IsOk());
  auto out = child->TakeStdout();
  std::string text;
  char buf[4096];
  for (;;) {
    auto n = out->Read(Context::Background(), std::span<char>(buf, sizeof buf));
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  ASSERT_THAT(child->Wait(Context::Background()), IsOk());
  EXPECT_THAT(text, ::testing::HasSubstr("PATH="));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("s3cret-for-the-child-test")));
}

}  // namespace
}  // namespace halvo::process
