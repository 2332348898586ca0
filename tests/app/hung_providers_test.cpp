// The heartbeat and a listing of every runtime beside outside systems that
// accept a request and never answer: an Engine socket that is listening but
// never replies, and a "docker compose ls" that hangs.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/collect.h"
#include "core/json.h"
#include "host/host_facts.h"
#include "methods/runtime.h"
#include "protocol/methods.h"
#include "protocol/runtime_records.h"
#include "providers/compose/provider.h"
#include "providers/docker/client.h"
#include "providers/docker/provider.h"
#include "providers/support/fake_tools.h"
#include "rpc/rpc.h"
#include "runtime/answer_deadline.h"
#include "support/fake_runtime.h"
#include "support/matchers.h"
#include "support/silent_socket.h"

namespace halvo::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class HungProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "compose version" answers, so Compose is available; "compose ls"
    // never does.
    tools_.Write("docker",
                 "#!/bin/sh\n"
                 "case \"$*\" in\n"
                 "  'compose version --short') echo 2.29.1 ;;\n"
                 "  *) exec sleep 600 ;;\n"
                 "esac\n",
                 0755);
    auto client = std::make_shared<docker::Client>(engine_.Path().string());
    ASSERT_THAT(registry_->Register(docker::NewProvider(client)), IsOk());
    ASSERT_THAT(registry_->Register(compose::NewProvider(tools_.Dir() + "/projects", client)), IsOk());
    auto daemons = std::make_shared<fakes::FakeProvider>("daemon");
    runtime::Descriptor web;
    web.id = "web";
    web.name = "web";
    web.type = "daemon";
    web.status.state = runtime::kStateRunning;
    daemons->AddDescriptor(web);
    ASSERT_THAT(registry_->Register(daemons), IsOk());
  }

  testsupport::SilentSocket engine_{std::filesystem::temp_directory_path() /
                                    ("halvo-silent-engine-" + std::to_string(::getpid()))};
  testsupport::FakeTools tools_;
  std::shared_ptr<runtime::Registry> registry_ = runtime::NewRegistry();
};

TEST_F(HungProvidersTest, HeartbeatsComeOnTimeAndReportThemUnavailableWithTheReason) {
  host::HostStats host(host::HostRoots{});
  auto collector = agent::NewHostCollector(host, registry_, "v1");
  // Beats with a second for the providers' answers, as a session with a
  // two-second interval gives, until the hung calls have ended with the
  // provider deadline and said why.
  const auto began = std::chrono::steady_clock::now();
  protocol::Heartbeat beat;
  for (int i = 0;; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(1));
    const auto asked = std::chrono::steady_clock::now();
    beat = collector->CollectHeartbeat(ctx);
    cancel();
    // Late by what a busy machine adds, never by the provider deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2500)) << "beat " << i;
    ASSERT_EQ(beat.providers.size(), 3u);
    ASSERT_EQ(beat.runtimes.size(), 1u) << "beat " << i;
    EXPECT_EQ(beat.runtimes[0].type, "daemon");
    EXPECT_EQ(beat.runtimes[0].states, (std::map<std::string, std::int64_t>{{"running", 1}}));
    EXPECT_FALSE(beat.providers[0].available);
    EXPECT_FALSE(beat.providers[2].available);
    if (i == 0) {
      EXPECT_THAT(beat.providers[0].message, StartsWith("did not answer within "));
    }
    if (beat.providers[0].message.find("compose: ls") != std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now() - began, 4 * runtime::kProviderAnswerDeadline);
  }
  EXPECT_EQ(beat.providers[0].type, "compose");
  EXPECT_THAT(beat.providers[0].message, StartsWith("provider compose: did not answer within 5s: compose: ls"));
  EXPECT_EQ(beat.providers[2].type, "docker");
  EXPECT_THAT(beat.providers[2].message, HasSubstr("deadline"));
}

TEST_F(HungProvidersTest, ListingEveryTypeLeavesThemOutAndListsTheRest) {
  rpc::RpcRegistry rpc;
  methods::RegisterRuntimeMethods(rpc, registry_);
  auto raw = json::EncodeRaw(protocol::RuntimeListParams{});
  ASSERT_TRUE(raw);
  auto reply = rpc.calls.find(protocol::kMethodRuntimeList)->second(Context::Background(), *raw);
  ASSERT_FALSE(reply.error) << reply.error->message;
  ASSERT_TRUE(reply.result);
  auto list = json::Decode<protocol::RuntimeListResult>(reply.result->text);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->runtimes.size(), 1u);
  EXPECT_EQ(list->runtimes[0].descriptor.id.str(), "web");
}

}  // namespace
}  // namespace halvo::app
