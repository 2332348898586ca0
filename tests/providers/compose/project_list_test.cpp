// The project list built from the Engine's containers, and the choice of
// the Engine the command line would ask. What the real compose prints for
// the same containers is compared in compose_lifecycle_test.cpp.
#include "providers/compose/project_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "providers/compose/cli_environment.h"
#include "support/temp_dir.h"

namespace halvo::compose {
namespace {

using ::testing::ElementsAre;
using ::testing::FieldsAre;

// A container of the Engine's list; a null project or files leaves the label out.
docker::Container Labelled(const char* project, const char* state, const char* files) {
  docker::Container c;
  c.state = state;
  if (project) c.labels[std::string(kProjectLabel)] = project;
  if (files) c.labels[std::string(kConfigFilesLabel)] = files;
  c.labels[std::string(kConfigHashLabel)] = "h";
  return c;
}

TEST(ProjectsOfContainers, GroupsAsComposeLsPrints) {
  // In the Engine's order, newest first.
  const std::vector<docker::Container> containers = {
      Labelled("web", "running", "/srv/web/b.yaml,/srv/web/c.yaml"),
      Labelled("db", "exited", "/srv/db/compose.yaml"),
      Labelled("web", "exited", "/srv/web/a.yaml,/srv/web/b.yaml"),
      Labelled("web", "running", "/srv/web/a.yaml,/srv/web/b.yaml"),
      Labelled(nullptr, "running", "/x.yaml"),
      Labelled("half", "created", "/h.yaml"),
      Labelled("half", "created", nullptr),
      Labelled("Web", "paused", " /w.yaml, /v.yaml,,"),
      Labelled("", "restarting", ""),
  };
  EXPECT_THAT(
      ProjectsOfContainers(containers),
      ElementsAre(FieldsAre("", "restarting(1)", ""), FieldsAre("Web", "paused(1)", " /w.yaml, /v.yaml,"),
                  FieldsAre("db", "exited(1)", "/srv/db/compose.yaml"), FieldsAre("half", "created(2)", "N/A"),
                  FieldsAre("web", "exited(1), running(2)", "/srv/web/b.yaml,/srv/web/c.yaml,/srv/web/a.yaml")));
  EXPECT_TRUE(ProjectsOfContainers({}).empty());
}

class CliUsesSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::CliEnvironment::Set("DOCKER_CONFIG", dir_.Path().string()); }

  void WriteConfig(const std::string& text) { std::ofstream(dir_.Path() / "config.json") << text; }

  testing::CliEnvironment env_;
  testsupport::TempDir dir_;
};

TEST_F(CliUsesSocketTest, FollowsTheCliChoiceOfEngine) {
  const std::string local(docker::kDefaultSocket);
  struct Case {
    std::string host;
    std::string context;
    std::optional<std::string> config;  // none: no config.json
    std::string socket;
    bool uses;
  } cases[] = {
      {"", "", std::nullopt, local, true},
      {"", "", R"({"auths":{}})", local, true},
      {"", "", R"({"currentContext":"default"})", local, true},
      {"", "", R"({"currentContext":"remote"})", local, false},
      {"", "", "{not json", local, false},
      {"", "", std::nullopt, "/run/user/1000/docker.sock", false},
      {"", "default", R"({"currentContext":"remote"})", local, true},
      {"", "remote", std::nullopt, local, false},
      {"unix://" + local, "", R"({"currentContext":"remote"})", local, true},
      {"unix:///run/user/1000/docker.sock", "", std::nullopt, "/run/user/1000/docker.sock", true},
      {"unix:///run/user/1000/docker.sock", "", std::nullopt, local, false},
      {"tcp://10.0.0.7:2375", "", std::nullopt, local, false},
      {"ssh://deploy@build", "default", std::nullopt, local, false},
  };
  for (const auto& c : cases) {
    testing::CliEnvironment::Set("DOCKER_HOST", c.host);
    testing::CliEnvironment::Set("DOCKER_CONTEXT", c.context);
    std::filesystem::remove(dir_.Path() / "config.json");
    if (c.config) WriteConfig(*c.config);
    EXPECT_EQ(CliUsesSocket(c.socket), c.uses) << "host " << c.host << " context " << c.context << " config "
                                               << c.config.value_or("(none)") << " socket " << c.socket;
  }
}

TEST_F(CliUsesSocketTest, SameSocketByAnotherPath) {
  // /var/run is commonly a link to /run: DOCKER_HOST may name the socket
  // by either path.
  const auto socket = dir_.Path() / "docker.sock";
  std::ofstream(socket).put('x');
  const auto link = dir_.Path() / "link.sock";
  std::filesystem::create_symlink(socket, link);
  testing::CliEnvironment::Set("DOCKER_HOST", "unix://" + link.string());
  EXPECT_TRUE(CliUsesSocket(socket.string()));
  EXPECT_FALSE(CliUsesSocket((dir_.Path() / "other.sock").string()));
}

}  // namespace
}  // namespace halvo::compose
