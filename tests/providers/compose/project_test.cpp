/*
 * Checks the helpers that turn compose's texts into the provider's data and back into command
 * lines, without running docker. One path leads from the JSON of "ls" through ParseProjectList and
 * Describe to a descriptor with a mapped state. The other splits the file list, builds the common
 * argument prefix with ComposeArgs and appends a subcommand to it. The tests share no state and
 * can run in any order.
 */
#include "providers/compose/project.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.h"

namespace halvo::compose {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Case and counts do not matter. Running together with exited or stopped is degraded, while paused
// wins over exited. An empty text and a state without a mapping, such as dead, both give unknown.
TEST(ComposeStatus, MapsComposeTexts) {
  struct Case {
    const char* text;
    const char* state;
  } cases[] = {
      {"running(2)", "running"},
      {"running(1), exited(1)", "degraded"},
      {"Running(1), Stopped(2)", "degraded"},
      {"EXITED(3)", "stopped"},
      {"paused(1)", "paused"},
      {"restarting(1)", "starting"},
      {"created(1)", "created"},
      {"", "unknown"},
      {"dead(1)", "unknown"},
      {"paused(1), exited(1)", "paused"},
  };
  for (const auto& c : cases) EXPECT_EQ(MapComposeStatus(c.text).str(), c.state) << c.text;
}

// The first character must be a lowercase letter or a digit; "-" and "_" are allowed only after
// it. Dots, slashes and blanks are refused anywhere.
TEST(ComposeNames, ProjectNamePattern) {
  for (const char* ok : {"web", "0app", "a_b-c", "x"}) EXPECT_TRUE(ValidProjectName(ok)) << ok;
  for (const char* bad : {"Web", "_web", "-web", "", "a b", "a/b", "a.b", "wEb"}) {
    EXPECT_FALSE(ValidProjectName(bad)) << bad;
  }
}

TEST(ComposeFiles, SplitAndPrefix) {
  EXPECT_THAT(SplitConfigFiles("/srv/a/compose.yaml, /srv/a/override.yaml"),
              ElementsAre("/srv/a/compose.yaml", "/srv/a/override.yaml"));
  // The commas cut this into four pieces; trimming leaves three of them empty, and those are
  // dropped.
  EXPECT_THAT(SplitConfigFiles(" , /x.yaml,,"), ElementsAre("/x.yaml"));
  EXPECT_TRUE(SplitConfigFiles("").empty());
  EXPECT_THAT(ComposeArgs("web", SplitConfigFiles("/a.yaml, /b.yaml")),
              ElementsAre("compose", "-p", "web", "-f", "/a.yaml", "-f", "/b.yaml"));
  // Without known files only "-p" identifies the project.
  EXPECT_THAT(ComposeArgs("web", {}), ElementsAre("compose", "-p", "web"));
}

TEST(ComposeCommands, TimeoutsTailsAndPurge) {
  const std::vector<std::string> p = {"compose", "-p", "w"};
  EXPECT_THAT(StopArgs(p, "stop", 30s), ElementsAre("compose", "-p", "w", "stop", "-t", "30"));
  // Zero and negative timeouts add no "-t", so "-t 0", an immediate kill, is never sent.
  EXPECT_THAT(StopArgs(p, "stop", 0s), ElementsAre("compose", "-p", "w", "stop"));
  EXPECT_THAT(StopArgs(p, "restart", 1500ms), ElementsAre("compose", "-p", "w", "restart", "-t", "1"));
  EXPECT_THAT(StopArgs(p, "stop", -5s), ElementsAre("compose", "-p", "w", "stop"));
  EXPECT_THAT(DownArgs(p, false), ElementsAre("compose", "-p", "w", "down"));
  EXPECT_THAT(DownArgs(p, true), ElementsAre("compose", "-p", "w", "down", "--volumes"));

  runtime::LogOptions o;
  // Default options still limit the output, to the last 200 lines.
  EXPECT_THAT(LogsArgs(p, o), ElementsAre("compose", "-p", "w", "logs", "--no-color", "--tail", "200"));
  o.tail = 50;
  o.follow = true;
  EXPECT_THAT(LogsArgs(p, o), ElementsAre("compose", "-p", "w", "logs", "--no-color", "--tail", "50", "-f"));
  o.timestamps = true;
  // After "logs", "-t" asks for timestamps; after "stop" and "restart" it carries the timeout.
  EXPECT_THAT(LogsArgs(p, o), ElementsAre("compose", "-p", "w", "logs", "--no-color", "--tail", "50", "-f", "-t"));
}

TEST(ComposePs, RunningContainersFromJsonLines) {
  // Only "a" and "c" count: the others are not running, not valid JSON or have an empty ID. Bad
  // lines are skipped without an error, and blanks around a line do no harm.
  EXPECT_THAT(RunningContainerIDs("\n  {\"ID\":\"a\",\"State\":\"running\"}\n"
                                  "{\"ID\":\"b\",\"State\":\"exited\"}\n"
                                  "{broken\n"
                                  "{\"ID\":\"\",\"State\":\"running\"}\n"
                                  "warning: something\n"
                                  "  {\"ID\":\"c\",\"State\":\"running\",\"Name\":\"x\"}  \n\n"),
              ElementsAre("a", "c"));
  // Older compose printed one array: no containers.
  EXPECT_TRUE(RunningContainerIDs(R"([{"ID":"a","State":"running"}])").empty());
  EXPECT_TRUE(RunningContainerIDs("").empty());
}

TEST(ComposeLs, DescriptorsCarryTheRawTexts) {
  auto projects =
      ParseProjectList(R"J([{"Name":"web","Status":"running(1), exited(1)","ConfigFiles":"/a.yaml, /b.yaml"}])J");
  ASSERT_THAT(projects, IsOk());
  ASSERT_EQ(projects->size(), 1u);
  const auto d = Describe((*projects)[0]);
  EXPECT_EQ(d.id.str(), "web");
  EXPECT_EQ(d.name, "web");
  EXPECT_EQ(d.type, kType);
  // The label keeps the file list as compose wrote it, unsplit.
  EXPECT_EQ(d.labels, (std::map<std::string, std::string>{{"configFiles", "/a.yaml, /b.yaml"}}));
  EXPECT_EQ(d.status.state, runtime::kStateDegraded);
  EXPECT_EQ(d.status.health, runtime::kHealthUnknown);
  EXPECT_EQ(d.status.message, "running(1), exited(1)");
  // A JSON null is accepted as a list, but an object is an error.
  EXPECT_THAT(ParseProjectList("null"), IsOk());
  EXPECT_THAT(ParseProjectList("{}"), IsError(::testing::_));
}

}  // namespace
}  // namespace halvo::compose
