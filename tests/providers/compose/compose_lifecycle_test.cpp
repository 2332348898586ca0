// Compose projects run for real: the provider drives the "docker compose"
// plugin (Compose v2, scripts/setup installs it) against the real Engine,
// with the busybox test image that scripts/docker-up imports. States, logs,
// inspect documents and metrics come from real containers. What the real
// plugin cannot be made to do (be missing, fail to list, print output in odd
// shapes) and the exact command lines are checked against a recording fake
// in compose_cli_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/eof.h"
#include "execx/execx.h"
#include "providers/compose/project_list.h"
#include "providers/compose/provider.h"
#include "runtime/errors.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/parked_log.h"
#include "support/temp_dir.h"

namespace halvo::compose {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kImage = "halvo-test/busybox:latest";

// Runs the real docker command line, as an operator at the shell would.
execx::RunOutput Docker(const std::vector<std::string>& args) {
  return execx::Run(Context::Background(), "docker", args);
}

class ComposeLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = Docker({"image", "inspect", kImage});
    ASSERT_FALSE(engine.err) << "no Docker Engine with the test image: run scripts/docker-up (" << engine.err->Message()
                             << ")";
    auto plugin = Docker({"compose", "version", "--short"});
    ASSERT_FALSE(plugin.err) << "the docker compose plugin (Compose v2) is missing: install docker-compose 2 "
                                "(scripts/setup does): "
                             << plugin.err->Message();
    root_ = dir_.Path().string() + "/projects";
    provider_ = NewProvider(root_, std::make_shared<docker::Client>());
    name_ = "halvo-lc-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (auto& c : name_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  void TearDown() override {
    // Down with the real docker, whatever the provider's state: nothing the
    // test made stays on the Engine.
    (void)Docker({"compose", "-p", name_, "down", "--volumes", "--timeout", "1"});
    for (const auto& c : containers_) (void)Docker({"rm", "-f", c});
  }

  // A container that only carries labels, created (never started) outside
  // compose, removed by TearDown.
  void CreateLabelled(const std::vector<std::string>& labels) {
    const std::string name = name_ + "-c" + std::to_string(containers_.size());
    std::vector<std::string> args = {"create", "--name", name};
    for (const auto& l : labels) args.insert(args.end(), {"--label", l});
    args.insert(args.end(), {kImage, "true"});
    auto made = Docker(args);
    ASSERT_FALSE(made.err) << made.err->Message();
    containers_.push_back(name);
  }

  runtime::Spec Spec(const std::string& config) {
    return runtime::Spec{.name = name_, .type = kType, .labels = {}, .config = json::RawJson{config}};
  }

  std::optional<runtime::Descriptor> Listed() {
    auto list = provider_->List(ctx_);
    EXPECT_THAT(list, IsOk());
    if (!list) return std::nullopt;
    for (const auto& d : *list) {
      if (d.name == name_) return d;
    }
    return std::nullopt;
  }
  // The listed status message once it reads `want` (containers that exit
  // take a moment to be reported so).
  std::string ListedStatusBecomes(const std::string& want) {
    std::string seen;
    (void)testsupport::Eventually([&] {
      auto d = Listed();
      seen = d ? d->status.message : "(not listed)";
      return seen == want;
    });
    return seen;
  }

  // Every line of the project's logs, without following.
  std::vector<std::string> LogLines(const std::shared_ptr<runtime::Runtime>& rt, std::int64_t tail = 0) {
    auto logs = runtime::As<runtime::LogStreamer>(rt)->Logs(ctx_, {.follow = false, .tail = tail});
    EXPECT_THAT(logs, IsOk());
    std::vector<std::string> lines;
    if (!logs) return lines;
    for (auto e = (*logs)->Next(ctx_); e; e = (*logs)->Next(ctx_)) lines.push_back(e->line.data);
    (void)(*logs)->Close();
    return lines;
  }

  testsupport::TempDir dir_;
  std::string root_;
  std::string name_;
  std::vector<std::string> containers_;
  std::shared_ptr<Provider> provider_;
  // A single deadline of 240 seconds, started when the fixture is built, covers everything done
  // with this context, cleanup included.
  Context ctx_ = WithTimeout(Context::Background(), std::chrono::seconds(240)).first;
};

// A compose file as JSON text of the config's "content".
std::string Content(const std::string& yaml) {
  std::string out;
  for (char c : yaml) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

const std::string kTwoServices = std::string("services:\n") + "  web:\n    image: " + kImage +
                                 "\n    command: ['sh', '-c', 'echo web says hello; while :; do sleep 1; done']\n"
                                 "    mem_limit: 512m\n"
                                 "  job:\n    image: " +
                                 kImage +
                                 "\n    command: ['sh', '-c', 'echo job done; exit 3']\n"
                                 "    volumes: ['data:/data']\n"
                                 "volumes:\n  data: {}\n";

const std::string kTwoRunning = std::string("services:\n") + "  web:\n    image: " + kImage +
                                "\n    command: ['sh', '-c', 'echo web says hello; while :; do sleep 1; done']\n"
                                "    mem_limit: 512m\n"
                                "  job:\n    image: " +
                                kImage +
                                "\n    command: ['sh', '-c', 'while :; do sleep 1; done']\n"
                                "    mem_limit: 1g\n"
                                "    volumes: ['data:/data']\n"
                                "volumes:\n  data: {}\n";

bool VolumeExists(const std::string& name) { return !Docker({"volume", "inspect", name}).err; }

TEST_F(ComposeLifecycle, AvailableWithItsVersion) {
  auto a = provider_->Availability(ctx_);
  EXPECT_TRUE(a.available) << a.message;
  EXPECT_THAT(a.version, ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+.*"));
}

TEST_F(ComposeLifecycle, CreateListInspectUpdateMetricsStopDown) {
  // Created without "up": the file is written, nothing runs, and compose
  // knows no such project until it is started.
  auto created = provider_->Create(ctx_, Spec(R"({"content":")" + Content(kTwoServices) + R"("})"));
  ASSERT_THAT(created, IsOk());
  EXPECT_FALSE(Listed().has_value());
  EXPECT_THAT(provider_->Get(ctx_, runtime::ID(name_)), ErrorIs(runtime::kErrNotFound));
  ASSERT_THAT((*created)->Start(ctx_), IsOk());

  // One service runs on, the other has exited: degraded.
  EXPECT_EQ(ListedStatusBecomes("exited(1), running(1)"), "exited(1), running(1)");
  auto d = Listed();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->status.state, runtime::kStateDegraded);
  EXPECT_EQ(d->labels.at("configFiles"), root_ + "/" + name_ + "/compose.yaml");

  auto rt = provider_->Get(ctx_, runtime::ID(name_));
  ASSERT_THAT(rt, IsOk());
  const auto lines = LogLines(*rt);
  EXPECT_THAT(lines, Contains(HasSubstr("web says hello")));
  EXPECT_THAT(lines, Contains(HasSubstr("job done")));

  auto doc = runtime::As<runtime::Inspector>(*rt)->Inspect(ctx_);
  ASSERT_THAT(doc, IsOk());
  EXPECT_THAT(doc->text, HasSubstr(R"("State":"running")"));
  EXPECT_THAT(doc->text, HasSubstr(R"("State":"exited")"));
  EXPECT_THAT(doc->text, HasSubstr(R"("Service":"web")"));
  EXPECT_THAT(doc->text, HasSubstr(R"("content":"services:)"));

  // Update: the job now runs on as well, under a limit of its own.
  ASSERT_THAT(
      runtime::As<runtime::Updater>(*rt)->Update(ctx_, Spec(R"({"content":")" + Content(kTwoRunning) + R"("})")),
      IsOk());
  EXPECT_EQ(ListedStatusBecomes("running(2)"), "running(2)");
  EXPECT_EQ(Listed()->status.state, runtime::kStateRunning);

  // Metrics are summed over both containers; the limit is the larger one.
  auto m = runtime::As<runtime::MetricsProvider>(*rt)->Metrics(ctx_);
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->memory.limit_bytes, 1u << 30);
  EXPECT_GT(m->memory.usage_bytes, 0u);
  EXPECT_GE(m->pids, 2u);
  EXPECT_FALSE(m->collected_at.IsZero());

  ASSERT_THAT((*rt)->Stop(ctx_, {.timeout = 1s, .signal = {}}), IsOk());
  EXPECT_EQ(Listed()->status.message, "exited(2)");
  EXPECT_EQ(Listed()->status.state, runtime::kStateStopped);
  m = runtime::As<runtime::MetricsProvider>(*rt)->Metrics(ctx_);
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->memory.usage_bytes, 0u);
  EXPECT_EQ(m->pids, 0u);

  // Down keeps volumes unless purged; the compose file stays either way.
  const std::string volume = name_ + "_data";
  ASSERT_THAT(provider_->Remove(ctx_, runtime::ID(name_), {}), IsOk());
  EXPECT_FALSE(Listed().has_value());
  EXPECT_TRUE(VolumeExists(volume));
  ASSERT_THAT(provider_->Create(ctx_, Spec(R"({"up":true})")), IsOk());
  EXPECT_TRUE(Listed().has_value());
  ASSERT_THAT(provider_->Remove(ctx_, runtime::ID(name_), {.force = false, .purge = true}), IsOk());
  EXPECT_FALSE(Listed().has_value());
  EXPECT_FALSE(VolumeExists(volume));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/" + name_ + "/compose.yaml"));
  EXPECT_THAT(provider_->Remove(ctx_, runtime::ID(name_), {}), ErrorIs(runtime::kErrNotFound));
}

// The list the agent reads off the Engine's labels is the one compose
// prints for the same containers: a project run by compose with one
// service running and one exited, and containers labelled by hand in the
// shapes compose meets from older versions and other tools.
TEST_F(ComposeLifecycle, ListIsWhatComposeLsPrints) {
  ASSERT_THAT(provider_->Create(ctx_, Spec(R"({"up":true,"content":")" + Content(kTwoServices) + R"("})")), IsOk());
  const std::string project = "com.docker.compose.project=";
  const std::string files = "com.docker.compose.project.config_files=";
  const std::string hash = "com.docker.compose.config-hash=h";
  // Two containers naming different files: the union, in the Engine's order.
  CreateLabelled({project + name_ + "-union", files + "/u/a.yaml,/u/b.yaml", hash});
  CreateLabelled({project + name_ + "-union", files + "/u/b.yaml,/u/c.yaml", hash, "com.docker.compose.service=s"});
  // One container without files of its own: "N/A".
  CreateLabelled({project + name_ + "-half", files + "/h.yaml", hash});
  CreateLabelled({project + name_ + "-half", hash});
  // Blank and empty pieces, a one-off container, no config hash (not listed).
  CreateLabelled({project + name_ + "-odd", files + " /o.yaml,,/p.yaml", hash, "com.docker.compose.oneoff=True"});
  CreateLabelled({project + name_ + "-unhashed", files + "/n.yaml"});

  const auto ours = [&](const Result<std::vector<ListedProject>>& list) {
    std::vector<std::string> out;
    if (!list) return std::vector<std::string>{"error: " + list.error().Message()};
    for (const auto& p : *list) {
      if (p.name.starts_with(name_)) out.push_back(p.name + " | " + p.status + " | " + p.config_files);
    }
    return out;
  };
  auto client = std::make_shared<docker::Client>();
  std::vector<std::string> by_engine, by_cli;
  // The job exits meanwhile: both are asked again until they agree.
  const bool agree = testsupport::Eventually([&] {
    by_cli = ours(ListProjectsByCli(ctx_));
    by_engine = ours(ListProjectsByEngine(ctx_, *client));
    return by_engine == by_cli && by_cli.size() == 4 && by_cli[0].find("exited(1), running(1)") != std::string::npos;
  });
  EXPECT_TRUE(agree);
  EXPECT_EQ(by_engine, by_cli);
  EXPECT_THAT(by_cli, ::testing::ElementsAre(
                          name_ + " | exited(1), running(1) | " + root_ + "/" + name_ + "/compose.yaml",
                          name_ + "-half | created(2) | N/A", name_ + "-odd | created(1) |  /o.yaml,,/p.yaml",
                          name_ + "-union | created(2) | /u/b.yaml,/u/c.yaml,/u/a.yaml"));

  // What the provider lists, and so what a heartbeat counts, is compose's.
  auto listed = provider_->List(ctx_);
  ASSERT_THAT(listed, IsOk());
  std::vector<std::string> described;
  for (const auto& d : *listed) {
    if (d.name.starts_with(name_)) {
      described.push_back(d.name + " | " + d.status.message + " | " + d.labels.at("configFiles") + " | " +
                          d.status.state.str());
    }
  }
  EXPECT_THAT(described, ::testing::ElementsAre(HasSubstr("| degraded"), HasSubstr("N/A | created"),
                                                HasSubstr("| created"), HasSubstr("| created")));
}

TEST_F(ComposeLifecycle, RestartStartsTheServicesAgain) {
  auto rt = provider_->Create(ctx_, Spec(R"({"up":true,"content":")" + Content(kTwoRunning) + R"("})"));
  ASSERT_THAT(rt, IsOk());
  EXPECT_EQ(ListedStatusBecomes("running(2)"), "running(2)");
  const auto hellos = [&] {
    const auto lines = LogLines(*rt);
    return std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.find("web says hello") != l.npos; });
  };
  EXPECT_TRUE(testsupport::Eventually([&] { return hellos() == 1; }));
  ASSERT_THAT((*rt)->Restart(ctx_, {.timeout = 1s, .signal = {}}), IsOk());
  // The container's log keeps what it printed before the restart.
  EXPECT_TRUE(testsupport::Eventually([&] { return hellos() == 2; })) << hellos();
  EXPECT_EQ(Listed()->status.state, runtime::kStateRunning);
}

TEST_F(ComposeLifecycle, LogsWithTailAndFollow) {
  const std::string yaml = std::string("services:\n  count:\n    image: ") + kImage +
                           "\n    command: ['sh', '-c', 'i=0; while :; do i=$$((i+1)); echo line $$i; sleep 0.2; "
                           "done']\n";
  auto rt = provider_->Create(ctx_, Spec(R"({"up":true,"content":")" + Content(yaml) + R"("})"));
  ASSERT_THAT(rt, IsOk());
  ASSERT_TRUE(testsupport::Eventually([&] { return LogLines(*rt).size() >= 5; }));

  // The last two lines only, then the end.
  const auto tail = LogLines(*rt, 2);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_THAT(tail[0], HasSubstr("count-1  | line "));

  // Following: the backlog's one line, then lines printed after the call.
  auto logs = runtime::As<runtime::LogStreamer>(*rt)->Logs(ctx_, {.follow = true, .tail = 1});
  ASSERT_THAT(logs, IsOk());
  auto first = (*logs)->Next(ctx_);
  ASSERT_THAT(first, IsOk());
  const auto number = [](const std::string& line) { return std::stoll(line.substr(line.rfind(' ') + 1)); };
  const std::int64_t start = number(first->line.data);
  for (std::int64_t want = start + 1; want <= start + 3; ++want) {
    auto e = (*logs)->Next(ctx_);
    ASSERT_THAT(e, IsOk());
    EXPECT_EQ(number(e->line.data), want) << e->line.data;
    EXPECT_EQ(e->source, runtime::kLogSourceStdout);
  }
  // Close ends the following command while the service still prints.
  EXPECT_THAT((*logs)->Close(), IsOk());
}

// A followed project log parked while the service is quiet: woken by the
// pipe of "compose logs -f", it delivers every line, and ends when the
// service's container has stopped.
TEST_F(ComposeLifecycle, AParkedLogFollowDeliversEveryLineAndTheEnd) {
  const std::string yaml = std::string("services:\n  count:\n    image: ") + kImage +
                           "\n    command: ['sh', '-c', 'echo first; until [ -f /tmp/go ]; do sleep 0.05; done; "
                           "i=0; while [ $$i -lt 100 ]; do i=$$((i+1)); echo line $$i; done']\n";
  auto rt = provider_->Create(ctx_, Spec(R"({"up":true,"content":")" + Content(yaml) + R"("})"));
  ASSERT_THAT(rt, IsOk());
  auto logs = runtime::As<runtime::LogStreamer>(*rt)->Logs(ctx_, {.follow = true});
  ASSERT_THAT(logs, IsOk());
  ASSERT_TRUE((*logs)->CanPark());
  testsupport::ParkedLogReader reader(**logs);
  ASSERT_TRUE(reader.ReadUntil([](const auto& lines) { return !lines.empty(); }, 60s));
  EXPECT_EQ(reader.Step(), "parked") << "the service prints nothing until go";
  auto go = Docker({"compose", "-p", name_, "exec", "-T", "count", "touch", "/tmp/go"});
  ASSERT_FALSE(go.err) << go.err->Message();
  ASSERT_TRUE(reader.WaitForWake(60s));
  ASSERT_TRUE(reader.ReadToEnd(60s));
  EXPECT_EQ(reader.End()->Message(), kErrEof.Message());
  const auto& lines = reader.Lines();
  ASSERT_GE(lines.size(), 101u) << lines.back();
  EXPECT_THAT(lines[0], HasSubstr("count-1  | first"));
  // What compose itself may add after the service's lines (that the
  // container exited) is no line of the service.
  for (std::size_t i = 101; i < lines.size(); ++i) EXPECT_THAT(lines[i], Not(HasSubstr(" | "))) << lines[i];
  for (int i = 1; i <= 100; ++i) EXPECT_THAT(lines[i], HasSubstr(" | line " + std::to_string(i))) << i;
  EXPECT_THAT((*logs)->Close(), IsOk());
}

// A project started outside the agent from two files: compose lists both,
// and the provider's commands carry both again.
TEST_F(ComposeLifecycle, ProjectOfTwoFiles) {
  const std::string dir = dir_.Path().string() + "/two";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/compose.yaml") << "services:\n  web:\n    image: " << kImage
                                       << "\n    command: ['sleep', '600']\n";
  std::ofstream(dir + "/extra.yaml") << "services:\n  side:\n    image: " << kImage
                                     << "\n    command: ['sleep', '600']\n";
  auto up = Docker({"compose", "-p", name_, "-f", dir + "/compose.yaml", "-f", dir + "/extra.yaml", "up", "-d"});
  ASSERT_FALSE(up.err) << up.err->Message();
  EXPECT_EQ(ListedStatusBecomes("running(2)"), "running(2)");

  auto got = provider_->Get(ctx_, runtime::ID(name_));
  ASSERT_THAT(got, IsOk());
  auto rt = std::dynamic_pointer_cast<ProjectRuntime>(*got);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->ComposeFile(), dir + "/compose.yaml");
  auto roots = rt->FileRoots(ctx_);
  ASSERT_THAT(roots, IsOk());
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ((*roots)[0].path, dir);

  ASSERT_THAT(rt->Stop(ctx_, {.timeout = 1s, .signal = {}}), IsOk());
  EXPECT_EQ(Listed()->status.message, "exited(2)");
  ASSERT_THAT(rt->Start(ctx_), IsOk());
  EXPECT_EQ(ListedStatusBecomes("running(2)"), "running(2)");
}

TEST_F(ComposeLifecycle, FailuresReachTheCaller) {
  // A compose file the plugin cannot read: its own diagnostic comes back
  // with the command line, and the written file stays.
  const std::string dir = dir_.Path().string() + "/bad";
  auto rt =
      provider_->Create(ctx_, Spec(R"({"up":true,"dir":")" + dir +
                                   R"(","fileName":"app.yml","content":"services:\n  web:\n    image: [unclosed\n"})"));
  ASSERT_FALSE(rt.has_value());
  EXPECT_THAT(rt.error().Message(),
              HasSubstr("compose: up " + name_ + ": docker compose -p " + name_ + " -f " + dir + "/app.yml up -d: "));
  EXPECT_THAT(rt.error().Message(), HasSubstr("yaml"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/app.yml"));

  // An image the Engine does not have and cannot pull.
  auto missing = provider_->Create(
      ctx_, Spec(R"({"up":true,"content":"services:\n  web:\n    image: 127.0.0.1:9/halvo-test/none:latest\n"})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), HasSubstr("compose: up " + name_ + ": "));
  EXPECT_FALSE(Listed().has_value());
}

// A compose file of 2 MiB (mostly a comment) runs, and its inspect document
// leaves the content out.
TEST_F(ComposeLifecycle, InspectOfALargeFileLeavesTheContentOut) {
  const std::string yaml = std::string("services:\n  web:\n    image: ") + kImage +
                           "\n    command: ['sleep', '600']\n# " + std::string(2 << 20, 'x') + "\n";
  auto rt = provider_->Create(ctx_, Spec(R"({"up":true,"content":")" + Content(yaml) + R"("})"));
  ASSERT_THAT(rt, IsOk());
  auto doc = runtime::As<runtime::Inspector>(*rt)->Inspect(ctx_);
  ASSERT_THAT(doc, IsOk());
  EXPECT_THAT(doc->text, Not(HasSubstr(R"("content")")));
  EXPECT_THAT(doc->text, HasSubstr(R"("Service":"web")"));
  EXPECT_THAT(doc->text, HasSubstr(R"("composeFile":")" + root_ + "/" + name_ + "/compose.yaml\""));
}

}  // namespace
}  // namespace halvo::compose
