// The compose provider against a fake "docker" that records its arguments
// and answers as told, for what the real plugin cannot show or be made to
// do: the exact command lines (timeouts in whole seconds, the default tail,
// relative and repeated -f files), a plugin that is missing or goes away
// (availability and its caching), a listing that fails or is not JSON,
// container lines in odd shapes (broken JSON, extra blanks), spec checks
// that must fail before any command runs, and where the project list comes
// from when the command line talks to another Engine than the agent's
// client or that Engine cannot be reached. compose_lifecycle_test.cpp
// runs projects for real with Compose v2.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "providers/compose/cli_environment.h"
#include "providers/compose/provider.h"
#include "providers/docker/fake_engine.h"
#include "providers/support/fake_tools.h"
#include "runtime/errors.h"
#include "support/matchers.h"
#include "support/read_file.h"

namespace halvo::compose {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::FakeTools;
using namespace std::chrono_literals;

// The answer key is the compose subcommand after "-p"/"-f" pairs.
constexpr const char* kSubcommand =
    "shift; while [ $# -gt 0 ]; do case \"$1\" in -p|-f) shift 2;; *) break;; esac; done; key=\"$1\"";

using testsupport::ReadFile;

// Each test gets its own fake docker and a provider rooted inside the fake's directory. An answer
// given for a subcommand stays in force until another replaces it, so the order of Answer calls
// within a test matters.
class ComposeCli : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.Install("docker", kSubcommand);
    // The root is only named here, not created. CreateRefusesBadSpecs relies on this to show that
    // a refused spec leaves nothing on disk.
    root_ = fakes_.Dir() + "/projects";
    // The null engine client matters: it takes metrics out of the capabilities and makes Metrics
    // fail with kErrNotSupported.
    provider_ = NewProvider(root_, nullptr);
  }

  // Makes "ls" answer with exactly one project, so a later call hides the project listed before
  // it. The arguments are pasted into the JSON unescaped and must not contain quotes or
  // backslashes; several files go into one comma-separated text.
  void ListProject(const std::string& name, const std::string& files, const std::string& status = "running(1)") {
    fakes_.Answer("ls",
                  R"([{"Name":")" + name + R"(","Status":")" + status + R"(","ConfigFiles":")" + files + R"("}])");
  }

  // Finds the project through Get, which itself runs "ls", then clears the record so that a test
  // can assert that a refused operation started nothing. It returns null when Get fails, so
  // callers check the pointer before use.
  std::shared_ptr<ProjectRuntime> Project(const std::string& name, const std::string& files) {
    ListProject(name, files);
    auto rt = provider_->Get(ctx_, runtime::ID(name));
    EXPECT_THAT(rt, IsOk());
    fakes_.ClearCalls();
    return rt ? std::dynamic_pointer_cast<ProjectRuntime>(*rt) : nullptr;
  }

  // An empty config is no JSON at all, which is not the same as {"content":""}. Create accepts
  // both when the file exists; Update refuses both, with different messages.
  runtime::Spec Spec(const std::string& name, const std::string& config) {
    return runtime::Spec{.name = name, .type = kType, .labels = {}, .config = json::RawJson{config}};
  }

  // Declared first and so destroyed last: the fake outlives the provider that runs it.
  FakeTools fakes_;
  std::string root_;
  std::shared_ptr<Provider> provider_;
  Context ctx_ = Context::Background();
};

TEST_F(ComposeCli, Availability) {
  // The blanks and the newline around the version must be trimmed off before it is reported.
  fakes_.Answer("version", "  2.24.5\n");
  auto a = provider_->Availability(ctx_);
  EXPECT_TRUE(a.available);
  EXPECT_EQ(a.version, "2.24.5");
  EXPECT_THAT(fakes_.LastCall(), ElementsAre("compose", "version", "--short"));
  // A heartbeat asks every beat; while docker and its plugins stay as they
  // were, the answer is the last one and no process starts.
  EXPECT_EQ(provider_->Availability(ctx_), a);
  // Two questions, one recorded call: the second answer came from the first.
  EXPECT_EQ(fakes_.Calls().size(), 1u);
  // docker replaced by one without the plugin: the next call asks it.
  fakes_.Answer("version", "", "docker: 'compose' is not a docker command.", 1);
  // The appended shell comment changes the script's text but not its behaviour. It stands for a
  // replaced docker binary; without such a change the earlier answer would still be returned and
  // the new one never read.
  fakes_.Install("docker", std::string(kSubcommand) + " # without compose");
  a = provider_->Availability(ctx_);
  EXPECT_FALSE(a.available);
  // This is the provider's own wording, not the line docker wrote to standard error.
  EXPECT_EQ(a.message, "docker compose plugin not available");
  EXPECT_TRUE(a.version.empty());
}

TEST_F(ComposeCli, CapabilitiesFollowTheEngineClient) {
  EXPECT_FALSE(provider_->Capabilities().Has(runtime::kCapMetrics));
  EXPECT_TRUE(provider_->Capabilities().Has(runtime::kCapUpdate));
  // Passing a client is what turns kCapMetrics on, while kCapUpdate is present without one.
  EXPECT_TRUE(NewProvider("", std::make_shared<docker::Client>())->Capabilities().Has(runtime::kCapMetrics));
  // An empty root selects the default directory.
  EXPECT_EQ(NewProvider("", nullptr)->ProjectsRoot(), "/opt/halvo/compose");
}

TEST_F(ComposeCli, ListAndGet) {
  // One running and one exited container make the project degraded. The space after the comma in
  // the file list must not reach the "-f" arguments checked below.
  ListProject("web", "/srv/web/compose.yaml, /srv/web/override.yaml", "running(1), exited(1)");
  auto list = provider_->List(ctx_);
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].status.state, runtime::kStateDegraded);
  EXPECT_THAT(fakes_.LastCall(), ElementsAre("compose", "ls", "-a", "--format", "json"));

  auto rt = provider_->Get(ctx_, runtime::ID("web"));
  ASSERT_THAT(rt, IsOk());
  ASSERT_THAT((*rt)->Start(ctx_), IsOk());
  // The files keep the order in which "ls" gave them, which matters because compose lets later
  // files override earlier ones.
  EXPECT_THAT(fakes_.LastCall(), ElementsAre("compose", "-p", "web", "-f", "/srv/web/compose.yaml", "-f",
                                             "/srv/web/override.yaml", "up", "-d"));
  auto st = (*rt)->Status(ctx_);
  ASSERT_THAT(st, IsOk());
  // The status message is compose's text unchanged, so the counts lost in the mapped state can
  // still be read there.
  EXPECT_EQ(st->message, "running(1), exited(1)");

  // "we" is a prefix of the listed "web": the lookup has to compare whole names.
  EXPECT_THAT(provider_->Get(ctx_, runtime::ID("we")),
              AllOf(ErrorIs(runtime::kErrNotFound), IsError(HasSubstr("compose project we"))));
  // The record is cleared to prove that an invalid name is refused before docker is asked, unlike
  // an unknown name, which needs the list.
  fakes_.ClearCalls();
  EXPECT_THAT(provider_->Get(ctx_, runtime::ID("Web")),
              AllOf(ErrorIs(runtime::kErrInvalidSpec), IsError(HasSubstr(R"(project name "Web")"))));
  EXPECT_TRUE(fakes_.Calls().empty());

  // The command succeeds here but prints a table instead of JSON, so the failure comes from
  // parsing.
  fakes_.Answer("ls", "NAME STATUS\n");
  EXPECT_THAT(provider_->List(ctx_), IsError(HasSubstr("compose: parse ls: ")));
  // When "ls" itself fails, Get must pass on the command line and docker's text, not claim that
  // the project does not exist.
  fakes_.Answer("ls", "", "Cannot connect to the Docker daemon", 1);
  EXPECT_THAT(
      provider_->Get(ctx_, runtime::ID("web")),
      IsError(HasSubstr("compose: ls: docker compose ls -a --format json: Cannot connect to the Docker daemon")));
}

// The list comes from the agent's Engine client where the command line
// would ask the same Engine, and from the command line where it would ask
// another or the client's socket cannot be reached. A failure of the
// Engine itself is reported, not covered by asking the command line.
TEST_F(ComposeCli, ListAsksTheEngineTheCommandLineWouldAsk) {
  using docker::testing::EngineReply;
  using docker::testing::EngineRequest;
  using docker::testing::FakeEngine;
  using docker::testing::HttpReply;
  const std::string containers =
      R"([{"Id":"1","State":"running","Labels":{"com.docker.compose.project":"engine",)"
      R"("com.docker.compose.project.config_files":"/e.yaml","com.docker.compose.config-hash":"h"}}])";
  std::string reply = HttpReply(200, containers);
  FakeEngine engine([&](const EngineRequest& r) -> EngineReply {
    if (r.target == "/version") return {HttpReply(200, R"({"Version":"27.1.0","ApiVersion":"1.47"})")};
    return {reply};
  });
  const std::string missing = fakes_.Dir() + "/no-engine.sock";
  ListProject("cli", "/c.yaml");
  testing::CliEnvironment env;
  testing::CliEnvironment::Set("DOCKER_CONFIG", fakes_.Dir());

  struct Case {
    std::string docker_host;
    std::string socket;
    const char* listed;
  } cases[] = {
      {"unix://" + engine.Path(), engine.Path(), "engine"},
      {"tcp://10.0.0.7:2375", engine.Path(), "cli"},
      {"", engine.Path(), "cli"},  // the command line asks the default socket
      {"unix://" + missing, missing, "cli"},
  };
  for (const auto& c : cases) {
    testing::CliEnvironment::Set("DOCKER_HOST", c.docker_host);
    fakes_.ClearCalls();
    auto list = NewProvider(root_, std::make_shared<docker::Client>(c.socket))->List(ctx_);
    ASSERT_THAT(list, IsOk()) << c.docker_host;
    ASSERT_EQ(list->size(), 1u) << c.docker_host;
    EXPECT_EQ((*list)[0].name, c.listed) << c.docker_host;
    EXPECT_EQ(fakes_.Calls().size(), std::string(c.listed) == "cli" ? 1u : 0u) << c.docker_host;
  }
  // One request, filtered by the Engine on both labels compose lists by.
  EXPECT_EQ(engine.Targets().back(),
            "/v1.47/containers/json?all=1&filters=%7B%22label%22%3A%5B%22com.docker.compose.project%22%2C%22com."
            "docker.compose.config-hash%22%5D%7D");

  testing::CliEnvironment::Set("DOCKER_HOST", "unix://" + engine.Path());
  auto provider = NewProvider(root_, std::make_shared<docker::Client>(engine.Path()));
  reply = HttpReply(500, R"({"message":"boom"})");
  fakes_.ClearCalls();
  EXPECT_THAT(provider->List(ctx_), IsError(HasSubstr("compose: ls: docker api 500: boom")));
  EXPECT_THAT(provider->Get(ctx_, runtime::ID("cli")), IsError(HasSubstr("compose: ls: docker api 500: boom")));
  EXPECT_TRUE(fakes_.Calls().empty());
}

// Covers names, paths, malformed config and absent content. The last two rows show that a missing
// content and an empty one are treated alike when there is no file to fall back on.
TEST_F(ComposeCli, CreateRefusesBadSpecs) {
  struct Case {
    std::string name;
    std::string config;
    std::string message;
  } cases[] = {
      {"Web", "", "project name must be lowercase alphanumeric, - or _"},
      {"_web", "", "project name must be lowercase alphanumeric, - or _"},
      {"web", R"({"dir":"app/web","content":"x"})", "project dir must be absolute"},
      {"web", R"({"fileName":"sub/compose.yaml","content":"x"})", "file name must not contain a path"},
      {"web", R"({"fileName":"..","content":"x"})", "file name must not contain a path"},
      {"web", R"({"up":"yes"})", "compose config: "},
      {"web", "", "no compose content given and " + root_ + "/web/compose.yaml does not exist"},
      {"web", R"({"content":""})", "no compose content given and " + root_ + "/web/compose.yaml does not exist"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(provider_->Create(ctx_, Spec(c.name, c.config)),
                AllOf(ErrorIs(runtime::kErrInvalidSpec), IsError(HasSubstr(c.message))))
        << c.name << " " << c.config;
  }
  // Checked after all the rows: no refusal may have run docker or created the projects root.
  EXPECT_TRUE(fakes_.Calls().empty());
  EXPECT_FALSE(std::filesystem::exists(root_));
}

TEST_F(ComposeCli, CreateWritesTheFileThenStartsWhenAsked) {
  // In the raw string \n is a JSON escape, so parsing the config turns it into the real newline
  // expected in the file.
  auto rt = provider_->Create(ctx_, Spec("web", R"({"content":"services: {}\n"})"));
  ASSERT_THAT(rt, IsOk());
  const std::string file = root_ + "/web/compose.yaml";
  EXPECT_EQ(ReadFile(file), "services: {}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: a new file is readable by everyone
  // and writable by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(fakes_.Calls().empty()) << "created without up: nothing runs";
  EXPECT_EQ(std::dynamic_pointer_cast<ProjectRuntime>(*rt)->ComposeFile(), file);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ + "/web"), {}), 1);

  // Without content, or with an empty one as in an update, an existing file
  // is used as it is.
  ASSERT_THAT(provider_->Create(ctx_, Spec("web", "")), IsOk());
  ASSERT_THAT(provider_->Create(ctx_, Spec("web", R"({"content":""})")), IsOk());
  EXPECT_EQ(ReadFile(file), "services: {}\n");

  // "dir" and "fileName" replace the root/name directory and the compose.yaml default. The
  // directory does not exist yet, so Create has to make it.
  const std::string dir = fakes_.Dir() + "/elsewhere";
  fakes_.Answer("up", "", "service \"x\" refers to undefined volume data: invalid compose project", 1);
  EXPECT_THAT(provider_->Create(ctx_, Spec("other", R"({"dir":")" + dir +
                                                        R"(","fileName":"app.yml",)"
                                                        R"("content":"v: 1\n","up":true})")),
              IsError(HasSubstr("compose: up other: docker compose -p other -f " + dir +
                                "/app.yml up -d: service \"x\" refers to undefined volume data: invalid compose "
                                "project")));
  EXPECT_EQ(ReadFile(dir + "/app.yml"), "v: 1\n") << "the written file stays after a failed up";

  // A directory that cannot be made.
  EXPECT_THAT(provider_->Create(ctx_, Spec("x", R"({"dir":")" + file + R"(/sub","content":"a"})")),
              IsError(HasSubstr("compose: create project dir: ")));
}

TEST_F(ComposeCli, StopRestartRemove) {
  auto rt = Project("web", "/srv/web/compose.yaml");
  ASSERT_NE(rt, nullptr);
  ASSERT_THAT(rt->Stop(ctx_, {.timeout = 30s, .signal = {}}), IsOk());
  EXPECT_THAT(fakes_.LastCall(),
              ElementsAre("compose", "-p", "web", "-f", "/srv/web/compose.yaml", "stop", "-t", "30"));
  // With no timeout given, "-t" is left out and compose applies its own default.
  ASSERT_THAT(rt->Stop(ctx_, {}), IsOk());
  EXPECT_THAT(fakes_.LastCall(), ElementsAre("compose", "-p", "web", "-f", "/srv/web/compose.yaml", "stop"));
  // Timeouts are passed in whole seconds and cut, not rounded: 2500ms becomes 2.
  ASSERT_THAT(rt->Restart(ctx_, {.timeout = 2500ms, .signal = {}}), IsOk());
  EXPECT_THAT(fakes_.LastCall(),
              ElementsAre("compose", "-p", "web", "-f", "/srv/web/compose.yaml", "restart", "-t", "2"));
  // This failing answer stays in force, but the removals below run "down" and are not touched by
  // it.
  fakes_.Answer("stop", "", "no such service", 1);
  EXPECT_THAT(rt->Stop(ctx_, {}), IsError(HasSubstr("compose: stop web: docker compose -p web")));

  // Remove takes only an ID and learns the "-f" files from "ls", so the answer set by Project must
  // still stand. Purge is what adds "--volumes".
  ASSERT_THAT(provider_->Remove(ctx_, runtime::ID("web"), {.force = false, .purge = true}), IsOk());
  EXPECT_THAT(fakes_.LastCall(),
              ElementsAre("compose", "-p", "web", "-f", "/srv/web/compose.yaml", "down", "--volumes"));
  ASSERT_THAT(provider_->Remove(ctx_, runtime::ID("web"), {}), IsOk());
  EXPECT_THAT(fakes_.LastCall(), ElementsAre("compose", "-p", "web", "-f", "/srv/web/compose.yaml", "down"));
  EXPECT_THAT(provider_->Remove(ctx_, runtime::ID("gone"), {}), ErrorIs(runtime::kErrNotFound));
}

TEST_F(ComposeCli, Update) {
  const std::string dir = fakes_.Dir() + "/web";
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // anything reads it. The mode set next differs from the 0644 of a new file, otherwise the check
  // that it is kept would prove nothing.
  std::ofstream(dir + "/compose.yaml") << "old\n";
  ::chmod((dir + "/compose.yaml").c_str(), 0600);
  auto rt = Project("web", dir + "/compose.yaml");
  ASSERT_NE(rt, nullptr);

  EXPECT_THAT(rt->Update(ctx_, Spec("web", "")),
              AllOf(ErrorIs(runtime::kErrInvalidSpec), IsError(HasSubstr("compose config: "))));
  EXPECT_THAT(rt->Update(ctx_, Spec("web", R"({"content":""})")),
              AllOf(ErrorIs(runtime::kErrInvalidSpec), IsError(HasSubstr("compose content is required"))));
  // Both refusals come before the file is touched or docker is run.
  EXPECT_TRUE(fakes_.Calls().empty());
  EXPECT_EQ(ReadFile(dir + "/compose.yaml"), "old\n");

  ASSERT_THAT(rt->Update(ctx_, Spec("web", R"({"content":"new\n"})")), IsOk());
  EXPECT_EQ(ReadFile(dir + "/compose.yaml"), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/compose.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "an existing file keeps its mode";
  // Update always brings the project up after writing; its config needs no "up" key, unlike
  // Create's.
  EXPECT_THAT(fakes_.LastCall(), ElementsAre("compose", "-p", "web", "-f", dir + "/compose.yaml", "up", "-d"));

  // With an empty ConfigFiles text the project can be found, but Update has no path to write to.
  auto bare = Project("bare", "");
  ASSERT_NE(bare, nullptr);
  EXPECT_THAT(bare->Update(ctx_, Spec("bare", R"({"content":"x"})")),
              AllOf(ErrorIs(runtime::kErrInvalidSpec), IsError(HasSubstr("project bare has no known compose file"))));
  // Update does not make a missing directory, whereas Create does.
  auto lost = Project("lost", fakes_.Dir() + "/missing/compose.yaml");
  ASSERT_NE(lost, nullptr);
  EXPECT_THAT(lost->Update(ctx_, Spec("lost", R"({"content":"x"})")),
              IsError(HasSubstr("compose: write " + fakes_.Dir() + "/missing/compose.yaml: ")));
}

TEST_F(ComposeCli, InspectFileRootsAndLogs) {
  const std::string dir = fakes_.Dir() + "/big";
  std::filesystem::create_directories(dir);
  // 2 << 20 is 2097152 bytes, 2 MiB. Inspect leaves the "content" field out for a file of this
  // size, and includes it for the short one written later.
  std::ofstream(dir + "/compose.yaml") << std::string(2 << 20, '#');
  // Two files share a directory, one is relative and one lies elsewhere, which sets up the
  // FileRoots check below.
  auto rt = Project("big", dir + "/compose.yaml, " + dir + "/b.yaml, rel.yaml, /other/c.yaml");
  ASSERT_NE(rt, nullptr);
  // The extra space in the first line is gone from the expected text, so the services are written
  // out anew, not copied.
  fakes_.Answer("ps", "{\"ID\":\"a1\", \"State\":\"running\"}\n{\"ID\":\"b2\",\"State\":\"exited\"}\n");
  auto doc = rt->Inspect(ctx_);
  ASSERT_THAT(doc, IsOk());
  EXPECT_EQ(doc->text,
            R"({"project":"big","composeFile":")" + dir +
                R"(/compose.yaml","services":[{"ID":"a1","State":"running"},{"ID":"b2","State":"exited"}]})");
  EXPECT_THAT(fakes_.LastCall(), ElementsAre("compose", "-p", "big", "-f", dir + "/compose.yaml", "-f", dir + "/b.yaml",
                                             "-f", "rel.yaml", "-f", "/other/c.yaml", "ps", "-a", "--format", "json"));
  std::ofstream(dir + "/compose.yaml", std::ios::trunc) << "services: {}\n";
  // No containers must give an empty array, not null or a missing field.
  fakes_.Answer("ps", "");
  EXPECT_EQ(rt->Inspect(ctx_)->text, R"({"project":"big","composeFile":")" + dir +
                                         R"(/compose.yaml","content":"services: {}\n","services":[]})");
  // One bad line fails the whole Inspect, while RunningContainerIDs skips such lines.
  fakes_.Answer("ps", "{\"ID\": broken\n");
  EXPECT_THAT(rt->Inspect(ctx_), IsError(::testing::_));

  auto roots = rt->FileRoots(ctx_);
  ASSERT_THAT(roots, IsOk());
  std::vector<std::string> paths;
  for (const auto& r : *roots) paths.push_back(r.path);
  // One root per directory in order of first appearance: dir appears once for its two files, and
  // rel.yaml, having no absolute directory, gives none.
  EXPECT_THAT(paths, ElementsAre(dir, "/other"));

  EXPECT_THAT(rt->Metrics(ctx_), AllOf(ErrorIs(runtime::kErrNotSupported), IsError(HasSubstr("metrics"))));

  fakes_.Answer("logs", "web-1  | one\nweb-1  | two\n");
  auto logs = rt->Logs(ctx_, {.follow = true, .tail = 50, .since = {}, .timestamps = false});
  ASSERT_THAT(logs, IsOk());
  // The fake exits after two lines, so even a followed stream ends, with kErrEof. Each line loses
  // its newline but keeps compose's service prefix.
  auto e = (*logs)->Next(ctx_);
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ(e->line.data, "web-1  | one");
  EXPECT_EQ(e->source, runtime::kLogSourceStdout);
  EXPECT_TRUE(e->timestamp.IsZero());
  EXPECT_EQ((*logs)->Next(ctx_)->line.data, "web-1  | two");
  EXPECT_THAT((*logs)->Next(ctx_), ErrorIs(kErrEof));
  EXPECT_THAT((*logs)->Close(), IsOk());
  // A "-f" before the subcommand names a file; the last one, after "logs", means follow.
  EXPECT_THAT(fakes_.LastCall(),
              ElementsAre("compose", "-p", "big", "-f", dir + "/compose.yaml", "-f", dir + "/b.yaml", "-f", "rel.yaml",
                          "-f", "/other/c.yaml", "logs", "--no-color", "--tail", "50", "-f"));
}

}  // namespace
}  // namespace halvo::compose
