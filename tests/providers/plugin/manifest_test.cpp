// Manifest validation and discovery, on real directories.
#include "providers/plugin/manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/errors.h"
#include "support/matchers.h"

namespace halvo::plugin {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Exercises two things: validating a manifest held in memory, and Discover, which turns a
// directory tree into a list of manifests or a single error. The validation table copies one valid
// manifest and changes a field or two per row, so a failing row points at the changed field. The
// discovery tests get an empty directory from the fixture, fill it with one plugin.json per entry,
// and then check names, order, resolved paths or error text.
TEST(ManifestTest, Validate) {
  struct Case {
    Manifest m;
    std::string err;  // empty: valid
  };
  const Manifest ok{.name = "acme", .runtime_type = runtime::Type("acme-app"), .executable = "run"};
  auto with = [&](auto change) {
    Manifest m = ok;
    change(m);
    return m;
  };
  // The pattern wants one lower-case letter plus 1 to 31 more characters, so names of 2 to 32
  // characters fit: "a" is one too short and 33 letters are one too many.
  for (const Case& c : std::vector<Case>{
           {ok, ""},
           {with([](Manifest& m) { m.name = "Acme"; }), "name must match ^[a-z][a-z0-9-]{1,31}$"},
           {with([](Manifest& m) { m.name = "a"; }), "name must match"},
           {with([](Manifest& m) { m.name = "1acme"; }), "name must match"},
           {with([](Manifest& m) { m.name = std::string(33, 'a'); }), "name must match"},
           {with([](Manifest& m) {
              // Two faults at once: the expected text pins that the name is checked before the
              // executable.
              m.name = "Acme";
              m.executable = "";
            }),
            "name must match"},
           {with([](Manifest& m) { m.runtime_type = runtime::Type("Acme"); }), "type \"Acme\" must match"},
           {with([](Manifest& m) { m.executable = ""; }), "executable is required"},
       }) {
    auto r = c.m.Validate();
    if (c.err.empty()) {
      EXPECT_THAT(r, IsOk()) << c.m.name;
    } else {
      EXPECT_THAT(r, IsError(HasSubstr(c.err))) << c.m.name;
    }
  }
  // An empty type is an error of kind kErrInvalidSpec, while a bad name is not, so the two differ
  // by kind and not just by wording.
  EXPECT_THAT(with([](Manifest& m) { m.runtime_type = runtime::Type(""); }).Validate(),
              ErrorIs(runtime::kErrInvalidSpec));
  EXPECT_FALSE(Is(with([](Manifest& m) { m.name = "Acme"; }).Validate().error(), runtime::kErrInvalidSpec));
}

class DiscoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test programs that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / fmt::format("halvo-discover-{}-{}", ::getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left the same path behind, and old entries would
    // show up in Discover.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writing the same entry again replaces its manifest, which the loop over bad manifests relies
  // on.
  void Write(const std::string& entry, const std::string& manifest) {
    fs::create_directories(dir_ / entry);
    std::ofstream(dir_ / entry / "plugin.json") << manifest;
  }
  // `more` is spliced in just before the closing brace, so it must begin with a comma. Doubled
  // braces are fmt's escape for single ones, and `name` also serves as the runtime type.
  static std::string Manifest(const std::string& name, const std::string& exe, const std::string& more = "") {
    return fmt::format(R"({{"name":"{}","version":"1.0","runtimeType":"{}","executable":"{}"{}}})", name, name, exe,
                       more);
  }
  fs::path dir_;
};

TEST_F(DiscoverTest, FindsManifestsInNameOrderAndResolvesExecutables) {
  Write("zeta", Manifest("zeta", "/usr/local/bin/zeta"));
  Write("acme", Manifest("acme", "bin/run", R"(,"args":["--json"],"enabled":false)"));
  // The entry and the manifest disagree on the name: the result carries "other-name", but the
  // relative path resolves against the "dots" directory and is normalized, so "./x/../bin//run"
  // becomes dots/bin/run.
  Write("dots", Manifest("other-name", "./x/../bin//run"));
  Write("no-manifest", "");
  // Write made the directory as well, so removing the file leaves an entry without a manifest.
  fs::remove(dir_ / "no-manifest" / "plugin.json");
  fs::create_directories(dir_ / "manifest-is-a-dir" / "plugin.json");
  // Opening a FIFO for reading would wait for a writer that never comes.
  fs::create_directories(dir_ / "manifest-is-a-fifo");
  ASSERT_EQ(::mkfifo((dir_ / "manifest-is-a-fifo" / "plugin.json").c_str(), 0600), 0);
  std::ofstream(dir_ / "stray-file") << Manifest("stray", "x");

  auto found = Discover(dir_);
  ASSERT_THAT(found, IsOk());
  // Of the seven entries only acme, dots and zeta count; the other four are passed over without an
  // error.
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0].name, "acme");
  EXPECT_EQ((*found)[0].executable, (dir_ / "acme" / "bin" / "run").string());
  EXPECT_EQ((*found)[0].args, std::vector<std::string>{"--json"});
  // A disabled plugin is still listed; leaving "enabled" out, as "dots" does, means enabled.
  EXPECT_FALSE((*found)[0].Enabled());
  EXPECT_EQ((*found)[1].name, "other-name");
  EXPECT_EQ((*found)[1].executable, (dir_ / "dots" / "bin" / "run").string());
  EXPECT_TRUE((*found)[1].Enabled());
  EXPECT_EQ((*found)[2].executable, "/usr/local/bin/zeta");
}

TEST_F(DiscoverTest, NoDirectoryIsNoPlugins) {
  auto found = Discover(dir_ / "missing");
  ASSERT_THAT(found, IsOk());
  EXPECT_TRUE(found->empty());
}

TEST_F(DiscoverTest, OneBadManifestFailsTheWholeDiscovery) {
  struct Case {
    std::string manifest;
    std::string err;
  };
  // The name after "plugin: " is the directory's: the first row's manifest says "Acme", yet its
  // error says "bad".
  for (const Case& c : std::vector<Case>{
           {Manifest("Acme", "run"), "plugin: bad: name must match ^[a-z][a-z0-9-]{1,31}$"},
           {R"({"name":"bad","runtimeType":"bad"})", "plugin: bad: executable is required"},
           {"{not json", "plugin: bad: invalid manifest: "},
           {R"({"name":"bad","args":"x"})", "plugin: bad: invalid manifest: "},
       }) {
    // A valid neighbour shows that one bad manifest turns the whole result into an error instead
    // of a shorter list.
    Write("acme", Manifest("acme", "run"));
    Write("bad", c.manifest);
    EXPECT_THAT(Discover(dir_), IsError(HasSubstr(c.err))) << c.manifest;
  }
}

TEST_F(DiscoverTest, APluginDirectoryThatCannotBeReadFails) {
  // The path exists but is no directory, which is an error, unlike a missing path, which gives an
  // empty list.
  std::ofstream(dir_ / "plugins") << "not a directory";
  EXPECT_THAT(Discover(dir_ / "plugins"),
              IsError(HasSubstr(fmt::format("plugin: read {}: ", (dir_ / "plugins").string()))));
}

}  // namespace
}  // namespace halvo::plugin
