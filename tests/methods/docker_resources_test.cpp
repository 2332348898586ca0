// The Docker resource methods against a fake Engine, for the answers a real
// Engine with other users cannot be made to give (nothing at all of a
// kind, a prune that deleted a known number) and a registry without the
// Docker provider. The real Engine is in tests/e2e/docker_test.cpp.
#include "methods/docker_resources.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/methods.h"
#include "providers/docker/fake_engine.h"
#include "providers/docker/provider.h"
#include "support/matchers.h"

namespace halvo::methods {
namespace {

using docker::testing::EngineReply;
using docker::testing::EngineRequest;
using docker::testing::FakeEngine;
using docker::testing::HttpReply;

// Runs the handlers from the RPC table directly and looks at the reply's result text or error,
// with no transport between. One test sets up a scripted HTTP engine, a provider whose client
// connects to it, and a registry holding that provider, then compares each answer with exact JSON.
// The other registers the same methods over an empty registry and expects the lookup error.
rpc::Reply Call(const rpc::RpcRegistry& methods, std::string_view method, const std::string& params) {
  return methods.calls.at(std::string(method))(Context::Background(), json::RawJson{params});
}

TEST(DockerResourceMethods, AnswersAreNamedAfterTheKindAndEmptyListsAreArrays) {
  FakeEngine engine([](const EngineRequest& r) -> EngineReply {
    // The ApiVersion given here is the prefix of the targets below, "/v1.47/...", so the two must
    // change together.
    if (r.target == "/version") return {HttpReply(200, R"({"Version":"27.1.0","ApiVersion":"1.47"})")};
    if (r.target == "/v1.47/volumes") return {HttpReply(200, R"({"Volumes":null,"Warnings":null})")};
    if (r.target == "/v1.47/volumes/prune") {
      // Two deleted names become "deleted":2 in the answer, and SpaceReclaimed passes through as
      // 4096.
      return {HttpReply(200, R"({"VolumesDeleted":["a","b"],"SpaceReclaimed":4096})")};
    }
    // A null list and no SpaceReclaimed field must both come out as 0.
    if (r.target == "/v1.47/networks/prune") return {HttpReply(200, R"({"NetworksDeleted":null})")};
    if (r.target == "/v1.47/system/df") {
      // The containers' sizes are summed, 2 + 3 = 5, while the images figure is LayersSize, 7, and
      // the volumes figure is the one volume's 11.
      return {HttpReply(200, R"({"LayersSize":7,"Containers":[{"SizeRw":2},{"SizeRw":3}],)"
                             R"("Volumes":[{"UsageData":{"Size":11}}]})")};
    }
    // Answers the image and network lists, which have no branch of their own.
    return {HttpReply(200, "[]")};
  });
  auto registry = runtime::NewRegistry();
  ASSERT_THAT(registry->Register(docker::NewProvider(std::make_shared<docker::Client>(engine.Path()))), IsOk());
  rpc::RpcRegistry methods;
  RegisterDockerResourceMethods(methods, registry);

  struct Case {
    std::string_view method;
    std::string params;
    std::string answer;
  };
  // Answers are compared as text, so the order of the keys counts as well as their values.
  for (const Case& c : std::vector<Case>{
           {protocol::kMethodDockerResourceList, R"({"kind":"images"})", R"({"images":[]})"},
           {protocol::kMethodDockerResourceList, R"({"kind":"volumes"})", R"({"volumes":[]})"},
           {protocol::kMethodDockerResourceList, R"({"kind":"networks"})", R"({"networks":[]})"},
           {protocol::kMethodDockerResourcePrune, R"({"kind":"volumes"})", R"({"reclaimedBytes":4096,"deleted":2})"},
           {protocol::kMethodDockerResourcePrune, R"({"kind":"networks"})", R"({"reclaimedBytes":0,"deleted":0})"},
           {protocol::kMethodDockerDiskUsage, "", R"({"imagesSize":7,"containersSize":5,"volumesSize":11})"},
       }) {
    auto reply = Call(methods, c.method, c.params);
    // These two assertions end the test before a missing result is dereferenced below.
    ASSERT_FALSE(reply.error) << c.method << " " << c.params << ": " << reply.error->message;
    ASSERT_TRUE(reply.result) << c.method << " " << c.params;
    EXPECT_EQ(reply.result->text, c.answer) << c.method << " " << c.params;
  }
}

TEST(DockerResourceMethods, WithoutTheDockerProviderTheRegistryAnswers) {
  rpc::RpcRegistry methods;
  // The methods still register without a provider; the failure shows only when one is called.
  RegisterDockerResourceMethods(methods, runtime::NewRegistry());
  auto reply = Call(methods, protocol::kMethodDockerResourceList, R"({"kind":"images"})");
  ASSERT_TRUE(reply.error);
  // The whole error is compared, so a change of the message's wording fails here too.
  EXPECT_EQ(*reply.error, protocol::NewError(protocol::kCodeNotFound, R"(runtime: not found: provider "docker")"));
}

}  // namespace
}  // namespace halvo::methods
