// How Engine records become the runtime model's, and what the agent sends
// the Engine to create a container: pure functions, tables of cases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "providers/docker/create_config.h"
#include "providers/docker/provider.h"
#include "providers/docker/streams.h"
#include "runtime/errors.h"
#include "support/matchers.h"

namespace halvo::docker {
namespace {

using ::testing::HasSubstr;

// Documents are compared as exact text, so field order and the choice between null and an empty
// object both count. Unset Cmd, Env and Binds give null, while unset labels and ports give {}.
// Port keys come out in text order (443/tcp, 53/udp, 80/tcp), and the two mappings of port 80
// share one key, with their host ports in the order given.
TEST(CreateDocument, PortsLabelsAndDefaults) {
  struct Case {
    const char* name;
    CreateConfig cfg;
    const char* want;
  } cases[] = {
      {"minimal",
       {.image = "busybox"},
       R"({"Image":"busybox","Cmd":null,"Env":null,"Labels":{},"OpenStdin":true,"StdinOnce":false,"Tty":false,)"
       R"("StopSignal":"","ExposedPorts":{},"HostConfig":{"Binds":null,"PortBindings":{},"RestartPolicy":{"Name":""}}})"},
      {"ports",
       {.image = "web", .ports = {"8080:80", "53:53/udp", "8081:80", ":443"}},
       R"({"Image":"web","Cmd":null,"Env":null,"Labels":{},"OpenStdin":true,"StdinOnce":false,"Tty":false,)"
       R"("StopSignal":"","ExposedPorts":{"443/tcp":{},"53/udp":{},"80/tcp":{}},"HostConfig":{"Binds":null,)"
       R"("PortBindings":{"443/tcp":[{"HostPort":""}],"53/udp":[{"HostPort":"53"}],)"
       R"("80/tcp":[{"HostPort":"8080"},{"HostPort":"8081"}]},"RestartPolicy":{"Name":""}}})"},
      {"address:host:container splits at the first colon",
       {.image = "web", .ports = {"127.0.0.1:8080:80"}},
       R"({"Image":"web","Cmd":null,"Env":null,"Labels":{},"OpenStdin":true,"StdinOnce":false,"Tty":false,)"
       R"("StopSignal":"","ExposedPorts":{"8080:80/tcp":{}},"HostConfig":{"Binds":null,)"
       R"("PortBindings":{"8080:80/tcp":[{"HostPort":"127.0.0.1"}]},"RestartPolicy":{"Name":""}}})"},
      {"everything, stop command overrides its label",
       {.image = "app",
        .cmd = std::vector<std::string>{"sh", "-c", "x"},
        .env = std::vector<std::string>{"A=1"},
        .labels = {{"halvo.stop.command", "old"}, {"tier", "db"}},
        .binds = std::vector<std::string>{"/srv:/data:ro"},
        .restart_policy = "unless-stopped",
        .tty = true,
        .stop_signal = "SIGINT",
        .stop_command = "save"},
       R"({"Image":"app","Cmd":["sh","-c","x"],"Env":["A=1"],"Labels":{"halvo.stop.command":"save","tier":"db"},)"
       R"("OpenStdin":true,"StdinOnce":false,"Tty":true,"StopSignal":"SIGINT","ExposedPorts":{},)"
       R"("HostConfig":{"Binds":["/srv:/data:ro"],"PortBindings":{},"RestartPolicy":{"Name":"unless-stopped"}}})"},
  };
  for (const auto& c : cases) {
    auto doc = CreateDocument(c.cfg);
    ASSERT_THAT(doc, IsOk()) << c.name;
    EXPECT_EQ(*doc, c.want) << c.name;
  }
  // One entry without a colon fails the whole document, even though the mapping before it is
  // valid.
  EXPECT_THAT(CreateDocument({.image = "web", .ports = {"8080:80", "80"}}),
              IsError(R"(docker: bad port mapping "80" (want host:container[/proto]))"));
}

TEST(ProviderCreate, SpecsRefusedBeforeTheEngineIsAsked) {
  // No Engine behind this socket: every case must fail before dialling.
  auto provider = NewProvider(std::make_shared<Client>("/nonexistent/docker.sock"));
  struct Case {
    // The empty string means that spec.config is left unset.
    const char* config;
    const char* error;
  } cases[] = {
      {"", "runtime: invalid spec: docker config: "},
      {R"({"image":5})", "runtime: invalid spec: docker config: "},
      {R"({"cmd":["x"]})", "runtime: invalid spec: image is required"},
      {R"({"image":"web","ports":["80"]})", R"(docker: bad port mapping "80" (want host:container[/proto]))"},
  };
  for (const auto& c : cases) {
    runtime::Spec spec;
    spec.type = kType;
    spec.name = "x";
    // The result of Compact is dereferenced without a check, so each non-empty config in the table
    // has to be well-formed JSON; {"image":5} is, and fails later on its type.
    if (*c.config) spec.config = *json::Compact(c.config);
    auto r = provider->Create(Context::Background(), spec);
    // Only the start is compared, because the config errors go on with detail after "docker
    // config: ".
    EXPECT_THAT(r, IsError(::testing::StartsWith(c.error))) << c.config;
    if (std::string_view(c.error).starts_with("runtime: invalid spec")) {
      EXPECT_THAT(r, ErrorIs(runtime::kErrInvalidSpec)) << c.config;
    } else {
      // The port error lacks the invalid spec prefix, so this branch checks that the failure is
      // not the one for an Engine that is out of reach.
      EXPECT_FALSE(Is(r.error(), runtime::kErrUnavailable)) << c.config;
    }
  }
}

// State names outside the known set, the empty one included, become "unknown" instead of an error.
TEST(StatusMapping, StatesAndHealth) {
  struct Case {
    const char* engine;
    const char* state;
  } states[] = {{"created", "created"},     {"running", "running"},   {"paused", "paused"},
                {"restarting", "starting"}, {"removing", "stopping"}, {"exited", "stopped"},
                {"dead", "failed"},         {"weird", "unknown"},     {"", "unknown"}};
  for (const auto& c : states) EXPECT_EQ(MapState(c.engine).str(), c.state) << c.engine;

  // A container without a health record and one whose record says "none" both end up as "unknown".
  EXPECT_EQ(MapHealth(std::nullopt).str(), "unknown");
  struct HCase {
    const char* engine;
    const char* health;
  } healths[] = {{"healthy", "healthy"}, {"unhealthy", "unhealthy"}, {"starting", "starting"}, {"none", "unknown"}};
  for (const auto& c : healths) EXPECT_EQ(MapHealth(HealthRecord{c.engine}).str(), c.health) << c.engine;
}

TEST(StatusMapping, ExitCodeAndTimesOnlyWhereTheyMeanSomething) {
  // Year 1 is the zero time in text form. It stands for "has not happened" and must come out as an
  // empty optional, not as a date.
  const char* zero = "0001-01-01T00:00:00Z";
  ContainerDetail exited;
  exited.state = {.status = "exited",
                  .exit_code = 137,
                  .started_at = "2024-05-01T10:00:00.5Z",
                  .finished_at = "2024-05-01T10:05:00.123456789Z"};
  exited.restart_count = 2;
  auto st = StatusFromDetail(exited);
  EXPECT_EQ(st.state.str(), "stopped");
  EXPECT_EQ(st.exit_code, 137);
  ASSERT_TRUE(st.finished_at);
  EXPECT_EQ(FormatRFC3339Nano(*st.finished_at), "2024-05-01T10:05:00.123456789Z");
  ASSERT_TRUE(st.started_at);
  EXPECT_EQ(st.restart_count, 2);

  // The record holds exit code 1, yet the status must carry none: this container is dead and has
  // no finish time. Both zero times are dropped too.
  ContainerDetail dead;
  dead.state = {.status = "dead", .exit_code = 1, .started_at = zero, .finished_at = zero};
  st = StatusFromDetail(dead);
  EXPECT_EQ(st.state.str(), "failed");
  EXPECT_FALSE(st.exit_code);
  EXPECT_FALSE(st.started_at);
  EXPECT_FALSE(st.finished_at);

  // No exit code is set in this record, and none may be reported, or a running container would
  // look as if it had ended.
  ContainerDetail running;
  running.state = {.status = "running", .running = true, .started_at = "2024-05-01T10:00:00Z", .finished_at = zero};
  st = StatusFromDetail(running);
  EXPECT_FALSE(st.exit_code);
  EXPECT_TRUE(st.started_at);
  EXPECT_FALSE(st.finished_at);
  EXPECT_EQ(st.health.str(), "unknown");
}

TEST(Metrics, FromOneSample) {
  // CPU use is the container's growth over the system's growth, times the processors: (1250 -
  // 1000) / (11000 - 10000) = 0.25, times 1 processor, times 100 gives 25 percent.
  StatsSample s;
  s.cpu_stats.cpu_usage.total_usage = 1'250;
  s.precpu_stats.cpu_usage.total_usage = 1'000;
  s.cpu_stats.system_usage = 11'000;
  s.precpu_stats.system_usage = 10'000;
  s.cpu_stats.online_cpus = 0;  // counts as one
  s.cpu_stats.throttling.throttled_periods = 7;
  s.memory_stats = {.usage = 4096, .limit = 8192};
  // Traffic is summed over the interfaces: 100 + 1 = 101 received and 200 + 2 = 202 sent.
  s.networks = {{"eth0", {100, 200}}, {"eth1", {1, 2}}};
  s.pids_stats.current = 3;
  // Operation names match whole and without regard to case: "Read" and "read" add up to 15, while
  // "Total" and "writes" are left out, so writes stay at 7.
  s.blkio_stats.io_service_bytes_recursive = {{"Read", 10}, {"read", 5}, {"Write", 7}, {"Total", 99}, {"writes", 1}};
  auto m = MetricsFromStats(s);
  EXPECT_DOUBLE_EQ(m.cpu.usage_percent, 25.0);
  EXPECT_EQ(m.cpu.throttled_periods, 7u);
  EXPECT_EQ(m.memory.usage_bytes, 4096u);
  EXPECT_EQ(m.memory.limit_bytes, 8192u);
  EXPECT_EQ(m.network.rx_bytes, 101u);
  EXPECT_EQ(m.network.tx_bytes, 202u);
  EXPECT_EQ(m.block_io.read_bytes, 15u);
  EXPECT_EQ(m.block_io.write_bytes, 7u);
  EXPECT_EQ(m.pids, 3u);
  EXPECT_FALSE(m.collected_at.IsZero());

  // Four processors; a counter that went backwards gives 0, not a huge value.
  s.cpu_stats.online_cpus = 4;
  // The same quarter of system time, now times four processors: 0.25 * 4 * 100 = 100.
  EXPECT_DOUBLE_EQ(MetricsFromStats(s).cpu.usage_percent, 100.0);
  s.cpu_stats.cpu_usage.total_usage = 900;
  EXPECT_DOUBLE_EQ(MetricsFromStats(s).cpu.usage_percent, 0.0);
}

TEST(FileRoots, AbsoluteSourcesWithVolumeNames) {
  auto roots = FileRootsFromMounts({
      {.type = "bind", .source = "/srv/data", .destination = "/data"},
      {.type = "volume",
       .name = "pgdata",
       .source = "/var/lib/docker/volumes/pgdata/_data",
       .destination = "/var/lib/postgresql/data"},
      {.type = "volume", .name = "", .source = "/v/anon", .destination = "/anon"},
      {.type = "tmpfs", .source = "", .destination = "/tmp"},
      {.type = "npipe", .source = "relative/x", .destination = "/x"},
  });
  // Two of the five mounts are dropped, the tmpfs for its empty source and the npipe for its
  // relative one. The others keep their order.
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0].path, "/srv/data");
  EXPECT_EQ(roots[0].label, "/data");
  EXPECT_EQ(roots[1].path, "/var/lib/docker/volumes/pgdata/_data");
  EXPECT_EQ(roots[1].label, "/var/lib/postgresql/data (pgdata)");
  // A volume with an empty name gets the bare destination as its label, without brackets.
  EXPECT_EQ(roots[2].label, "/anon");
}

// The first word is cut off only if it parses as a time, so "two words" stays whole and a leading
// blank is kept. One line end, "\n" or "\r\n", is removed.
TEST(LogLines, TimestampsAndLineEnds) {
  struct Case {
    const char* raw;
    const char* time;  // empty: the zero time
    const char* line;
  } cases[] = {
      {"2024-05-01T10:00:00.123456789Z hello\n", "2024-05-01T10:00:00.123456789Z", "hello"},
      {"2024-05-01T12:00:00+02:00 x y\r\n", "2024-05-01T12:00:00+02:00", "x y"},
      {"two words", "", "two words"},
      {"line\r\n", "", "line"},
      {" leading blank", "", " leading blank"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto e = ParseLine(runtime::kLogSourceStderr, c.raw);
    EXPECT_EQ(e.line.data, c.line) << c.raw;
    EXPECT_EQ(e.source, runtime::kLogSourceStderr);
    if (*c.time) {
      // Formatting the time again shows that nothing was lost in parsing: nanoseconds and the
      // +02:00 offset both come back.
      EXPECT_EQ(FormatRFC3339Nano(e.timestamp), c.time) << c.raw;
    } else {
      EXPECT_TRUE(e.timestamp.IsZero()) << c.raw;
    }
  }
}

class StringSink : public ByteSink {
 public:
  Result<std::size_t> Write(std::string_view d) override {
    // Fails before storing anything, so data holds only what was written while fail was false.
    if (fail) return Fail(Error("sink full"));
    data += d;
    return d.size();
  }
  std::string data;
  bool fail = false;
};

// A source that hands out its bytes a few at a time.
ReadFn Chunks(const std::string& bytes, std::size_t step) {
  // The position is shared, so copies of the returned function go on from the same place. The
  // bytes are captured by value and may outlive the caller's string.
  auto pos = std::make_shared<std::size_t>(0);
  return [=](std::span<char> buf) -> Result<std::size_t> {
    // The end is reported by a call of its own, after the last bytes were handed out, never
    // together with data.
    if (*pos >= bytes.size()) return Fail(kErrEof);
    const std::size_t n = std::min({buf.size(), step, bytes.size() - *pos});
    std::memcpy(buf.data(), bytes.data() + *pos, n);
    *pos += n;
    return n;
  };
}

// Builds one frame of the Engine's multiplexed stream: the stream number in byte 0, three zero
// bytes, then the payload length in bytes 4 to 7, highest byte first. A payload of 300 bytes gives
// 0, 0, 1, 44.
std::string Frame(char stream, const std::string& payload) {
  std::string h(8, '\0');
  h[0] = stream;
  const auto n = static_cast<std::uint32_t>(payload.size());
  h[4] = static_cast<char>(n >> 24), h[5] = static_cast<char>(n >> 16), h[6] = static_cast<char>(n >> 8),
  h[7] = static_cast<char>(n);
  return h + payload;
}

TEST(Demux, SplitsStreamsAndEndsCleanlyAnywhere) {
  // The empty frame must add nothing and must not end the copy. The "x" of stream 3 is expected on
  // standard output, between "out" and "more".
  const std::string stream = Frame(1, "out") + Frame(2, "err") + Frame(0, "") + Frame(3, "x") + Frame(1, "more");
  struct Case {
    // A std::string, because the headers contain zero bytes at which a C string would end. Cutting
    // the "abcdef" frame to 11 bytes leaves its 8-byte header and "abc".
    std::string bytes;
    const char* out;
    const char* err;
  } cases[] = {
      {stream, "outxmore", "err"},
      {stream + std::string("\x01\0\0", 3), "outxmore", "err"},  // ends inside a header
      {Frame(1, "abcdef").substr(0, 11), "abc", ""},             // ends inside a payload
      {"", "", ""},
  };
  // Steps of 1 and 3 spread each 8-byte header over several reads; 4096 is more than any of the
  // inputs holds.
  for (std::size_t step : {1, 3, 4096}) {
    for (const auto& c : cases) {
      StringSink out, err;
      EXPECT_THAT(Demux(Chunks(c.bytes, step), &out, &err), IsOk());
      EXPECT_EQ(out.data, c.out);
      EXPECT_EQ(err.data, c.err);
    }
  }
  // No sink for standard error: discarded.
  StringSink out;
  // The "err" payload still has to be read past, or the frames behind it would be taken apart at
  // the wrong place.
  EXPECT_THAT(Demux(Chunks(stream, 5), &out, nullptr), IsOk());
  EXPECT_EQ(out.data, "outxmore");
  // A failing writer ends the copy with its error.
  StringSink failing;
  failing.fail = true;
  EXPECT_THAT(Demux(Chunks(stream, 5), &failing, nullptr), IsError("sink full"));
}

// A colon starts a tag only after the last slash, so the 5000 in "registry.local:5000/app" stays
// in the name. Without a tag "latest" is filled in, but a bare trailing colon gives an empty tag.
TEST(ImageRefs, SplitIntoNameAndTag) {
  struct Case {
    const char* ref;
    const char* name;
    const char* tag;
  } cases[] = {
      {"nginx", "nginx", "latest"},
      {"nginx:1.25", "nginx", "1.25"},
      {"registry.local:5000/app", "registry.local:5000/app", "latest"},
      {"registry.local:5000/app:2", "registry.local:5000/app", "2"},
      {"app:", "app", ""},
  };
  for (const auto& c : cases) {
    auto [name, tag] = SplitImageRef(c.ref);
    EXPECT_EQ(name, c.name) << c.ref;
    EXPECT_EQ(tag, c.tag) << c.ref;
  }
}

}  // namespace
}  // namespace halvo::docker
