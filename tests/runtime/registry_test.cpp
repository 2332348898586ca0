/*
 * Exercises Registry through fake providers whose type is the one thing the registry looks at, and
 * checks how runtimes expose optional interfaces. The fixture gives each test a fresh registry,
 * and its Add helper registers a provider and hands back the same pointer, so later lookups can be
 * compared by identity. Tests then look at order, exact lookup, refusals and their messages,
 * sentinel identity through wrapping, and registration racing with reads.
 */
#include "runtime/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/errors.h"
#include "support/matchers.h"

namespace halvo::runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A provider that only knows its type; the registry never calls anything else.
class FakeProvider : public Provider {
 public:
  explicit FakeProvider(std::string type) : type_(std::move(type)) {}

  // The return type is qualified because, inside the class, the plain name means this method and
  // no longer the type.
  runtime::Availability Availability(const Context&) override { return {.available = true}; }
  CapabilitySet Capabilities() const override { return {}; }
  Result<std::shared_ptr<Runtime>> Create(const Context&, const Spec&) override { return Fail(kErrNotSupported); }
  Result<std::shared_ptr<Runtime>> Get(const Context&, const runtime::ID&) override { return Fail(kErrNotFound); }
  Result<std::vector<Descriptor>> List(const Context&) override { return std::vector<Descriptor>{}; }
  Result<void> Remove(const Context&, const runtime::ID&, const RemoveOptions&) override { return Ok(); }
  runtime::Type Type() const override { return type_; }

 private:
  runtime::Type type_;
};

// Reduces providers to their type strings, so order can be compared with literal lists and a
// mismatch prints names instead of pointers.
std::vector<std::string> TypesOf(const std::vector<std::shared_ptr<Provider>>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p->Type().str());
  return out;
}

class RegistryTest : public ::testing::Test {
 protected:
  // Uses EXPECT rather than ASSERT because a gtest ASSERT can only return from a void function;
  // after a refused registration the test carries on and the pointer is still returned.
  std::shared_ptr<Provider> Add(const std::string& type) {
    auto p = std::make_shared<FakeProvider>(type);
    auto r = reg_.Register(p);
    EXPECT_THAT(r, IsOk());
    return p;
  }
  Registry reg_;
};

TEST_F(RegistryTest, ProvidersAreOrderedByTypeNotByRegistration) {
  EXPECT_TRUE(reg_.Providers().empty());
  // The registration order differs from the sorted one, so a registry that kept insertion order
  // would fail here. The two later additions belong at the very front and the very end.
  for (const char* t : {"docker", "compose", "systemd", "daemon"}) Add(t);
  EXPECT_THAT(TypesOf(reg_.Providers()), ElementsAre("compose", "daemon", "docker", "systemd"));
  Add("alpha");
  Add("zz-9");
  EXPECT_THAT(TypesOf(reg_.Providers()), ElementsAre("alpha", "compose", "daemon", "docker", "systemd", "zz-9"));
}

TEST_F(RegistryTest, GetFindsExactTypeOnly) {
  auto docker = Add("docker");
  auto got = reg_.Get("docker");
  ASSERT_TRUE(got);
  // Compares pointers, so an equal-looking copy would not pass.
  EXPECT_EQ(*got, docker);

  // Near misses: another case, a trailing blank and the empty string. Quoting in the message is
  // what makes the last two visible.
  const struct {
    std::string type;
    const char* message;
  } misses[] = {
      {"Docker", R"(runtime: not found: provider "Docker")"},
      {"docker ", R"(runtime: not found: provider "docker ")"},
      {"", R"(runtime: not found: provider "")"},
  };
  for (const auto& m : misses) {
    auto r = reg_.Get(m.type);
    EXPECT_THAT(r, ErrorIs(kErrNotFound)) << m.type;
    EXPECT_THAT(r, IsError(m.message)) << m.type;
  }
}

TEST_F(RegistryTest, SecondProviderOfATypeIsRefusedAndTheFirstStays) {
  auto builtin = Add("docker");
  // A separate object of the same type, so the pointer comparison below tells which of the two the
  // registry kept.
  auto plugin = std::make_shared<FakeProvider>("docker");
  auto r = reg_.Register(plugin);
  EXPECT_THAT(r, ErrorIs(kErrAlreadyExists));
  EXPECT_THAT(r, IsError(R"(runtime: already exists: provider "docker")"));
  EXPECT_EQ(*reg_.Get("docker"), builtin);
  EXPECT_EQ(reg_.Providers().size(), 1u);
}

TEST_F(RegistryTest, InvalidProvidersAreRefused) {
  auto nil = reg_.Register(nullptr);
  EXPECT_THAT(nil, ErrorIs(kErrInvalidSpec));
  EXPECT_THAT(nil, IsError("runtime: invalid spec: nil provider"));

  // An empty type, a capital letter and an underscore. The expected text is taken from
  // Type::Validate itself, so the registry has to pass that error on with its message unchanged.
  for (const char* type : {"", "Docker", "my_plugin"}) {
    auto r = reg_.Register(std::make_shared<FakeProvider>(type));
    EXPECT_THAT(r, IsError(Type(type).Validate().error().Message())) << type;
  }
  EXPECT_TRUE(reg_.Providers().empty());
}

TEST_F(RegistryTest, SentinelsSurviveFurtherWrapping) {
  auto r = reg_.Get("nope");
  ASSERT_FALSE(r);
  // Two more layers on top of whatever Get returned; the sentinel must still be found underneath
  // both.
  const Error wrapped = Wrap("runtime.get", Wrap("resolve", r.error()));
  EXPECT_TRUE(Is(wrapped, kErrNotFound));
  for (const Error& other :
       {kErrAlreadyExists, kErrNotSupported, kErrUnavailable, kErrInvalidSpec, kErrInvalidTransition}) {
    EXPECT_FALSE(Is(wrapped, other)) << other.Message();
  }
  // Identity, not text: an error that merely reads the same is not the sentinel.
  EXPECT_FALSE(Is(Error("runtime: not found"), kErrNotFound));
}

// Lookups run from many request tasks while registration may still be going
// on; meant to be run under ThreadSanitizer.
TEST_F(RegistryTest, ConcurrentRegisterAndLookup) {
  std::vector<std::string> types;
  // Gives "p100" to "p139". With three digits throughout, text order equals numeric order, so this
  // list is already sorted for the final comparison.
  for (int i = 0; i < 40; ++i) types.push_back("p" + std::to_string(100 + i));

  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    // The worker number is captured by value because the loop variable changes while the thread
    // runs. The rest is captured by reference, which holds since the threads are joined before the
    // test returns.
    threads.emplace_back([&, w] {
      // Worker 0 takes the even indices and worker 1 the odd ones, 20 types each, so no type is
      // registered twice and every Register must succeed.
      for (std::size_t i = w; i < types.size(); i += 2) {
        EXPECT_TRUE(reg_.Register(std::make_shared<FakeProvider>(types[i])));
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      // 200 rounds over 40 types look each type up five times. The result of Get is dropped
      // because the type may not be registered yet.
      for (int round = 0; round < 200; ++round) {
        auto ps = reg_.Providers();
        // Strictly less, so a snapshot taken midway must be sorted and free of duplicates; one
        // with fewer than two providers passes trivially.
        for (std::size_t i = 1; i < ps.size(); ++i) EXPECT_LT(ps[i - 1]->Type(), ps[i]->Type());
        (void)reg_.Get(types[round % types.size()]);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_THAT(TypesOf(reg_.Providers()), ElementsAreArray(types));
}

TEST(NewRegistry, StartsEmpty) {
  auto reg = NewRegistry();
  ASSERT_NE(reg, nullptr);
  EXPECT_TRUE(reg->Providers().empty());
}

// A runtime offers optional operations by inheriting their interfaces; callers
// find them by cross-casting from Runtime.
class PausableRuntime : public Runtime, public Pauser {
 public:
  runtime::ID ID() const override { return "r1"; }
  Result<void> Restart(const Context&, const StopOptions&) override { return Ok(); }
  Result<void> Start(const Context&) override { return Ok(); }
  Result<runtime::Status> Status(const Context&) override { return runtime::Status{}; }
  Result<void> Stop(const Context&, const StopOptions&) override { return Ok(); }
  runtime::Type Type() const override { return "fake"; }
  Result<void> Pause(const Context&) override { return Ok(); }
  Result<void> Resume(const Context&) override { return Ok(); }
};

TEST(OptionalInterfaces, FoundByCastNotByCapabilities) {
  // Held as Runtime on purpose: the cast has to get from there to Pauser, an unrelated base of the
  // same object.
  std::shared_ptr<Runtime> rt = std::make_shared<PausableRuntime>();
  auto pauser = As<Pauser>(rt);
  ASSERT_NE(pauser, nullptr);
  EXPECT_TRUE(pauser->Pause(Context::Background()));
  // PausableRuntime does not inherit these interfaces, so the cast yields null rather than an
  // error.
  EXPECT_EQ(As<Execer>(rt), nullptr);
  EXPECT_EQ(As<LogStreamer>(rt), nullptr);
}

}  // namespace
}  // namespace halvo::runtime
