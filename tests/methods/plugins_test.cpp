// "agent.plugins" over a registry holding plugin providers and others.
#include "methods/plugins.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/methods.h"
#include "providers/plugin/provider.h"
#include "support/fake_runtime.h"
#include "support/matchers.h"

namespace halvo::methods {
namespace {

namespace fs = std::filesystem;

// The plugins are small shell scripts in a temporary directory. Add writes a script and returns
// its manifest, Install registers a provider for it, and List calls the handler; keeping the first
// two apart lets a test alter the manifest in between.
class PluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart. Clearing the directory
    // first removes what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() / fmt::format("halvo-plugins-{}", ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    RegisterPluginMethods(methods_, registry_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A script that answers prints one empty result; the other exits with 3 and prints nothing. The
  // version is made from the name's length, so "alpha" gets 0.5 and "zeta" 0.4.
  plugin::Manifest Add(const std::string& name, bool answers = true) {
    const fs::path exe = dir_ / name;
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it can be run.
    std::ofstream(exe) << (answers ? "#!/bin/sh\necho '{\"result\":{}}'\n" : "#!/bin/sh\nexit 3\n");
    fs::permissions(exe, fs::perms::owner_all);
    return plugin::Manifest{.name = name,
                            .version = "0." + std::to_string(name.size()),
                            .runtime_type = runtime::Type(name),
                            .executable = exe.string()};
  }
  void Install(const plugin::Manifest& m) { ASSERT_THAT(registry_->Register(plugin::NewProvider(m)), IsOk()); }
  std::string List() {
    auto reply = methods_.calls.at(std::string(protocol::kMethodAgentPlugins))(Context::Background(),
                                                                               json::RawJson{R"({"ignored":true})"});
    EXPECT_FALSE(reply.error) << reply.error->message;
    return reply.result ? reply.result->text : "";
  }

  fs::path dir_;
  std::shared_ptr<runtime::Registry> registry_ = runtime::NewRegistry();
  rpc::RpcRegistry methods_;
};

TEST_F(PluginsTest, NoPluginsIsAnEmptyArray) {
  // A provider that is not a plugin must be left out, and the empty result must be an array, not
  // null.
  ASSERT_THAT(registry_->Register(std::make_shared<fakes::FakeProvider>(runtime::Type("daemon"))), IsOk());
  EXPECT_EQ(List(), R"({"plugins":[]})");
}

TEST_F(PluginsTest, PluginsInTypeOrderWithTheirAvailability) {
  Install(Add("zeta"));
  auto off = Add("beta");
  off.enabled_flag = false;
  Install(off);
  auto gone = Add("gamma");
  Install(gone);
  // The file goes away after registration, so the "not found" status below shows that availability
  // is checked later than that.
  fs::remove(gone.executable);
  Install(Add("delta", false));
  Install(Add("alpha"));
  ASSERT_THAT(registry_->Register(std::make_shared<fakes::FakeProvider>(runtime::Type("builtin"))), IsOk());

  const std::string d = dir_.string();
  // "enabled" is false for delta and gamma too, although their manifests were not switched off: it
  // follows availability, not just the flag. The built-in provider does not appear.
  EXPECT_EQ(
      List(),
      fmt::format(
          R"({{"plugins":[)"
          R"({{"name":"alpha","version":"0.5","runtimeType":"alpha","path":"{0}/alpha","enabled":true,"status":"ready"}},)"
          R"({{"name":"beta","version":"0.4","runtimeType":"beta","path":"{0}/beta","enabled":false,"status":"unavailable","message":"plugin disabled"}},)"
          R"({{"name":"delta","version":"0.5","runtimeType":"delta","path":"{0}/delta","enabled":false,"status":"unavailable","message":"plugin delta: ping: EOF"}},)"
          R"({{"name":"gamma","version":"0.5","runtimeType":"gamma","path":"{0}/gamma","enabled":false,"status":"unavailable","message":"plugin executable not found"}},)"
          R"({{"name":"zeta","version":"0.4","runtimeType":"zeta","path":"{0}/zeta","enabled":true,"status":"ready"}}]}})",
          d));
}

}  // namespace
}  // namespace halvo::methods
