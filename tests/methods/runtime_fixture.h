// What the tests of the runtime methods share: the reply matchers and a
// fixture with the runtime methods registered over a registry of fake
// providers.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/json.h"
#include "methods/agent.h"
#include "methods/logs.h"
#include "methods/runtime.h"
#include "protocol/methods.h"
#include "protocol/runtime_records.h"
#include "rpc/rpc.h"
#include "runtime/registry.h"
#include "support/fake_runtime.h"
#include "support/matchers.h"

namespace halvo::methods::testing {

using fakes::FakeProvider;
using rpc::Reply;
using rpc::RpcRegistry;

// Code and text must both match exactly, and an error reply must not carry a result as well.
MATCHER_P2(FailsWith, code, message, "") {
  if (!arg.error) {
    *result_listener << "succeeded with " << (arg.result ? arg.result->text : "no result");
    return false;
  }
  *result_listener << "error " << arg.error->code << " " << ::testing::PrintToString(arg.error->message);
  return arg.error->code == code && arg.error->message == message && !arg.result;
}

// Looks at the error alone. A reply with neither error nor result passes, as actions and updates
// give, so tests that expect a result check it separately.
MATCHER(Succeeds, "") {
  if (arg.error) *result_listener << "error " << arg.error->code << " " << arg.error->message;
  return !arg.error;
}

// Decodes the result. When it is absent or does not decode, the test is marked failed and a
// default T is returned, so the caller goes on without touching an empty value.
template <class T>
T ResultOf(const Reply& reply) {
  EXPECT_TRUE(reply.result) << "no result";
  if (!reply.result) return T{};
  auto decoded = json::Decode<T>(reply.result->text);
  EXPECT_TRUE(decoded) << reply.result->text;
  return decoded ? *decoded : T{};
}

// A descriptor in the running and healthy state; tests vary just the id, name and type.
inline runtime::Descriptor Descriptor(std::string id, std::string name, std::string type = "fake") {
  runtime::Descriptor d;
  d.id = std::move(id);
  d.type = std::move(type);
  d.name = std::move(name);
  d.status.state = runtime::kStateRunning;
  d.status.health = runtime::kHealthHealthy;
  return d;
}

class RuntimeMethodsTest : public ::testing::Test {
 protected:
  // The agent's own call and the runtime calls and stream, as the agent
  // registers them side by side.
  void SetUp() override {
    RegisterAgentMethods(rpc_);
    RegisterRuntimeMethods(rpc_, registry_);
    RegisterLogMethods(rpc_, registry_);
  }

  // The registry holds the same object that is returned, so a test can still change availability,
  // errors or runtimes after registration.
  std::shared_ptr<FakeProvider> AddProvider(const std::string& type, runtime::CapabilitySet caps = {}) {
    auto p = std::make_shared<FakeProvider>(type, caps);
    EXPECT_THAT(registry_->Register(p), IsOk());
    return p;
  }

  Reply CallRaw(std::string_view method, const json::RawJson& params) {
    auto it = rpc_.calls.find(method);
    if (it == rpc_.calls.end()) {
      // The failure is recorded here, so a method name without a handler fails the test whatever
      // the caller makes of the empty reply.
      ADD_FAILURE() << "no handler for " << method;
      return Reply::None();
    }
    return it->second(ctx_, params);
  }

  template <class P>
  Reply Call(std::string_view method, const P& params) {
    auto raw = json::EncodeRaw(params);
    EXPECT_TRUE(raw);
    return CallRaw(method, *raw);
  }

  std::shared_ptr<runtime::Registry> registry_ = runtime::NewRegistry();
  RpcRegistry rpc_;
  Context ctx_ = Context::Background();
};

}  // namespace halvo::methods::testing
