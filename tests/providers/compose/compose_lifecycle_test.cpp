// Compose projects run for real: a fake "docker" first on PATH hands the
// compose command lines to Debian's docker-compose (v1) and answers "ls"
// and "ps" in compose v2's forms from the real Engine's containers, so
// states, logs and metrics come from real containers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "execx/execx.h"
#include "providers/compose/provider.h"
#include "providers/support/fake_tools.h"
#include "runtime/errors.h"
#include "support/eventually.h"
#include "support/matchers.h"

namespace halvo::compose {
namespace {

using ::testing::HasSubstr;
using testsupport::FakeTools;
using namespace std::chrono_literals;

// v2's "ls" and "ps" from the Engine's compose labels; everything else is
// v1's own command line after "compose".
constexpr const char* kBridge = R"SH(
real="$(cat "$d/real_docker")"
shift
case " $* " in
  *" version --short "*) echo 2.99.0-bridge; exit 0 ;;
  *" ls -a --format json "*)
    "$real" ps -a --filter label=com.docker.compose.project \
      --format '{{.Label "com.docker.compose.project"}}|{{.State}}|{{.Label "com.docker.compose.project.config_files"}}' |
    awk -F'|' '
      { if (!($1 in files)) { order[++n] = $1; files[$1] = $3 } count[$1 "," $2]++ }
      END {
        split("running paused restarting created exited dead", st, " ")
        printf "["
        for (i = 1; i <= n; i++) {
          p = order[i]; s = ""
          for (j = 1; j <= 6; j++) if (count[p "," st[j]]) s = s (s == "" ? "" : ", ") st[j] "(" count[p "," st[j]] ")"
          printf "%s{\"Name\":\"%s\",\"Status\":\"%s\",\"ConfigFiles\":\"%s\"}", (i > 1 ? "," : ""), p, s, files[p]
        }
        print "]"
      }'
    exit 0 ;;
  *" ps -a --format json "*)
    prev=""; for a in "$@"; do [ "$prev" = "-p" ] && proj="$a"; prev="$a"; done
    exec "$real" ps -a --filter "label=com.docker.compose.project=$proj" \
      --format '{"ID":"{{.ID}}","Name":"{{.Names}}","Service":"{{.Label "com.docker.compose.service"}}","State":"{{.State}}"}' ;;
esac
exec docker-compose "$@"
)SH";

// Returns the first executable called name in a colon-separated path, or an empty string when
// there is none. Empty elements, as in "/a::/b", are skipped.
std::string FindOnPath(const std::string& path, const std::string& name) {
  std::string_view rest = path;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    // The last element has no colon after it. Without this break, npos + 1 would wrap to 0,
    // nothing would be removed from rest and the loop would never end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

// Needs a reachable Engine, docker-compose and the test image, and fails with a hint when one is
// missing. The provider gets a real engine client here, so metrics work too.
class ComposeLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // Searched on the PATH from before the fake was put in front. If this found the fake, the
    // bridge would hand its commands back to itself.
    real_ = FindOnPath(fakes_.OldPath(), "docker");
    const std::string& real = real_;
    ASSERT_FALSE(real.empty()) << "docker is missing: install docker.io (scripts/setup does)";
    ASSERT_FALSE(FindOnPath(fakes_.OldPath(), "docker-compose").empty())
        << "docker-compose is missing: install docker-compose (scripts/setup does)";
    // One command checks two things, since it fails both when the Engine does not answer and when
    // the image is absent.
    auto engine = execx::Run(ctx_, real, {"image", "inspect", "halvo-test/busybox:latest"});
    ASSERT_FALSE(engine.err) << "no Docker Engine with the test image: run scripts/docker-up (" << engine.err->Message()
                             << ")";
    // The bridge reads this path on every call, so it has to be written before the provider first
    // runs docker. It is plain data and needs no execute bit.
    fakes_.Write("real_docker", real, 0644);
    fakes_.Install("docker", kBridge);
    root_ = fakes_.Dir() + "/projects";
    provider_ = NewProvider(root_, std::make_shared<docker::Client>());
    // The process ID keeps test processes running side by side on one Engine from touching each
    // other's projects.
    name_ = "halvo-lc-" + std::to_string(::getpid());
  }
  void TearDown() override { (void)provider_->Remove(ctx_, runtime::ID(name_), {.force = true, .purge = true}); }

  runtime::Spec Spec(const std::string& config) {
    return runtime::Spec{.name = name_, .type = kType, .labels = {}, .config = json::RawJson{config}};
  }

  // Looks for this test's project among all those on the Engine. The bridge builds "ls" from
  // containers, so a project whose containers are gone is not listed and gives nullopt. A failed
  // List gives nullopt too, but also fails the test.
  std::optional<runtime::Descriptor> Listed() {
    auto list = provider_->List(ctx_);
    EXPECT_THAT(list, IsOk());
    if (!list) return std::nullopt;
    for (const auto& d : *list) {
      if (d.name == name_) return d;
    }
    return std::nullopt;
  }

  FakeTools fakes_;
  std::string real_;
  std::string root_;
  std::string name_;
  std::shared_ptr<Provider> provider_;
  // A single deadline of 240 seconds, started when the fixture is built, covers everything done
  // with this context, cleanup included.
  Context ctx_ = WithTimeout(Context::Background(), std::chrono::seconds(240)).first;
};

// "web" loops for ever and "job" exits with code 3, which yields "running(1), exited(1)". The
// named volume is there for the purge checks.
constexpr const char* kTwoServices =
    R"({"up":true,"content":"services:\n  web:\n    image: halvo-test/busybox:latest\n    command: [\"sh\", \"-c\", \"echo web says hello; while :; do sleep 1; done\"]\n    mem_limit: 512m\n  job:\n    image: halvo-test/busybox:latest\n    command: [\"sh\", \"-c\", \"echo job done; exit 3\"]\n    volumes: [\"data:/data\"]\nvolumes:\n  data: {}\n"})";

// Both services keep running, with different memory limits so that the larger can be told from the
// sum. There is no "up" key because Update starts the project by itself.
constexpr const char* kTwoRunning =
    R"({"content":"services:\n  web:\n    image: halvo-test/busybox:latest\n    command: [\"sh\", \"-c\", \"while :; do sleep 1; done\"]\n    mem_limit: 512m\n  job:\n    image: halvo-test/busybox:latest\n    command: [\"sh\", \"-c\", \"while :; do sleep 1; done\"]\n    mem_limit: 1g\n    volumes: [\"data:/data\"]\nvolumes:\n  data: {}\n"})";

// Asks the real docker, not the fake first on PATH.
bool VolumeExists(const std::string& docker, const std::string& name) {
  // Any failure of the command counts as absent, not just an unknown volume.
  return !execx::Run(Context::Background(), docker, {"volume", "inspect", name}).err;
}

TEST_F(ComposeLifecycle, CreateUpdateStopDown) {
  ASSERT_THAT(provider_->Create(ctx_, Spec(kTwoServices)), IsOk());
  std::optional<runtime::Descriptor> d;
  (void)testsupport::Eventually([&] {
    // "job" may still be running when Create returns, so the list is polled until it has exited.
    // The last result stays in d, and the checks after the loop report what was really seen if the
    // wait runs out.
    d = Listed();
    return d && d->status.message == "running(1), exited(1)";
  });
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->status.message, "running(1), exited(1)");
  EXPECT_EQ(d->status.state, runtime::kStateDegraded);
  EXPECT_EQ(d->labels.at("configFiles"), root_ + "/" + name_ + "/compose.yaml");

  auto rt = provider_->Get(ctx_, runtime::ID(name_));
  ASSERT_THAT(rt, IsOk());
  auto logs = runtime::As<runtime::LogStreamer>(*rt)->Logs(ctx_, {});
  ASSERT_THAT(logs, IsOk());
  std::vector<std::string> lines;
  // Without follow the stream ends after the existing output, and the error Next then returns ends
  // the loop.
  for (auto e = (*logs)->Next(ctx_); e; e = (*logs)->Next(ctx_)) lines.push_back(e->line.data);
  (void)(*logs)->Close();
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("web says hello")));
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("job done")));

  auto doc = runtime::As<runtime::Inspector>(*rt)->Inspect(ctx_);
  ASSERT_THAT(doc, IsOk());
  EXPECT_THAT(doc->text, HasSubstr(R"("State":"running")"));
  EXPECT_THAT(doc->text, HasSubstr(R"("content":"services:)"));

  // Update: the job now runs on as well.
  ASSERT_THAT(runtime::As<runtime::Updater>(*rt)->Update(ctx_, Spec(kTwoRunning)), IsOk());
  EXPECT_EQ(Listed()->status.state, runtime::kStateRunning);
  EXPECT_EQ(Listed()->status.message, "running(2)");

  // Metrics are summed over both containers; the limit is the larger one.
  auto m = runtime::As<runtime::MetricsProvider>(*rt)->Metrics(ctx_);
  ASSERT_THAT(m, IsOk());
  // 1u << 30 is 1 GiB, the limit of "job". Adding the 512m of "web" would give 1.5 GiB.
  EXPECT_EQ(m->memory.limit_bytes, 1u << 30);
  EXPECT_GT(m->memory.usage_bytes, 0u);
  // Each of the two running containers has at least one process.
  EXPECT_GE(m->pids, 2u);
  EXPECT_FALSE(m->collected_at.IsZero());

  ASSERT_THAT((*rt)->Stop(ctx_, {.timeout = 1s, .signal = {}}), IsOk());
  EXPECT_EQ(Listed()->status.state, runtime::kStateStopped);
  // Stopped containers still exist, so the project is found and Metrics succeeds with zeros
  // instead of failing.
  m = runtime::As<runtime::MetricsProvider>(*rt)->Metrics(ctx_);
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->memory.usage_bytes, 0u);
  EXPECT_EQ(m->pids, 0u);

  // Down keeps volumes unless purged; the compose file stays either way.
  const std::string volume = name_ + "_data";
  ASSERT_THAT(provider_->Remove(ctx_, runtime::ID(name_), {}), IsOk());
  EXPECT_FALSE(Listed().has_value());
  EXPECT_TRUE(VolumeExists(real_, volume));
  // With no content given, Create reuses the file that Update wrote and Remove left behind. The
  // project must be up again because Remove finds it through the list.
  ASSERT_THAT(provider_->Create(ctx_, Spec(R"({"up":true})")), IsOk());
  ASSERT_THAT(provider_->Remove(ctx_, runtime::ID(name_), {.force = false, .purge = true}), IsOk());
  EXPECT_FALSE(VolumeExists(real_, volume));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/" + name_ + "/compose.yaml"));
}

TEST_F(ComposeLifecycle, ComposeFileWithAnErrorReachesTheCaller) {
  // The bracket is never closed, so this is not valid YAML. Create writes the content unchecked
  // and the fault shows only when "up" runs, which is why the message starts with that step.
  auto rt = provider_->Create(ctx_, Spec(R"({"up":true,"content":"services:\n  web:\n    image: [unclosed\n"})"));
  ASSERT_FALSE(rt.has_value());
  EXPECT_THAT(rt.error().Message(), HasSubstr("compose: up " + name_ + ": docker compose -p " + name_));
  // docker-compose's own diagnostic, from its standard error.
  EXPECT_THAT(rt.error().Message(), HasSubstr("yaml"));
}

}  // namespace
}  // namespace halvo::compose
