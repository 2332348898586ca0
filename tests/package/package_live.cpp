// The agent's Debian package as an operator meets it: the .deb named by
// HALVO_PACKAGE_DEB (CI passes the hardened release package that
// scripts/package made, the one users install) or, run alone, one that
// scripts/package makes from this build directory; checked by lintian, installed
// with dpkg into a container whose PID 1 is systemd (scripts/systemd-image),
// configured, started by systemd against a control plane on this host's
// loopback (the container shares the host's network), restarted,
// upgraded, removed and purged. A supervised daemon created through the
// control plane must live through the restarts untouched.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "controlplane/controlplane.h"
#include "core/json.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/http_server.h"
#include "support/read_file.h"
#include "support/sha256.h"

extern char** environ;

namespace halvo::packaging {
namespace {

using namespace std::chrono_literals;
using controlplane::AgentConn;
using controlplane::ControlPlane;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testsupport::ChildResult;

const std::string kSourceDir = HALVO_SOURCE_DIR;
const std::string kBuildDir = HALVO_BUILD_DIR;

// The program's path on PATH, or empty.
std::string FindProgram(const std::string& name) {
  const char* path = ::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Runs a program with this process's environment. A program that cannot
// be started or does not end in time reads as a failed run whose error
// output says why.
ChildResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                       Duration timeout = std::chrono::minutes(2)) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  auto r = testsupport::RunChild(program, args, env, timeout);
  if (!r) return ChildResult{.status = {.exited = true, .code = 127}, .out = "", .err = r.error().Message()};
  return *r;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// What a run printed, for assertion messages.
std::string Shown(const ChildResult& r) {
  return fmt::format("{}\nstdout:\n{}\nstderr:\n{}", r.status.String(), r.out, r.err);
}

// The package version for an agent version, as Debian orders them:
// v1.2.3-5-gabc1234-dirty is 1.2.3+5.gabc1234.dirty, v1.2.3-rc1 is
// 1.2.3~rc1 (before 1.2.3).
std::string DebianVersion(std::string v) {
  if (v.starts_with('v')) v.erase(0, 1);
  bool dirty = v.ends_with("-dirty");
  if (dirty) v.resize(v.size() - 6);
  std::smatch m;
  std::string base = v, suffix;
  if (std::regex_match(v, m, std::regex("(.*)-([0-9]+)-g([0-9a-f]+)"))) {
    base = m[1];
    suffix = fmt::format("{}.g{}", m[2].str(), m[3].str());
  }
  std::replace(base.begin(), base.end(), '-', '~');
  if (dirty) suffix += suffix.empty() ? "dirty" : ".dirty";
  return suffix.empty() ? base : base + "+" + suffix;
}

// A container from the systemd image with `dir` mounted read-only at the
// same path; removed on destruction.
class SystemdContainer {
 public:
  explicit SystemdContainer(std::string dir) : name_(fmt::format("halvo-package-live-{}", ::getpid())) {
    auto r = RunProgram(image_script_, {"start", name_, std::move(dir)}, std::chrono::minutes(10));
    started_ = r.status.Success();
    if (!started_) error_ = Shown(r);
  }
  ~SystemdContainer() { (void)RunProgram(image_script_, {"stop", name_}); }

  bool Started() const { return started_; }
  const std::string& Error() const { return error_; }

  // Runs a shell command inside the container; extra arguments become $1...
  ChildResult Sh(const std::string& script, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"exec", name_, "sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(docker_, argv);
  }
  // The command's standard output without its trailing newline ("" when it
  // failed).
  std::string Out(const std::string& script) {
    auto r = Sh(script);
    return r.status.Success() ? Trimmed(r.out) : "";
  }

 private:
  std::string name_;
  std::string image_script_ = kSourceDir + "/scripts/systemd-image";
  std::string docker_ = FindProgram("docker");
  bool started_ = false;
  std::string error_;
};

class PackageLive : public ::testing::Test {
 protected:
  // The package is built once for the whole program.
  static void SetUpTestSuite() {
    const std::pair<const char*, const char*> needed[] = {
        {"docker", "docker.io"}, {"dpkg-shlibdeps", "dpkg-dev"}, {"cpack", "cmake"},
        {"lintian", "lintian"},  {"dpkg-deb", "dpkg"},
    };
    for (const auto& [program, package] : needed) {
      if (FindProgram(program).empty()) {
        setup_error += fmt::format("{} is missing: install {} (scripts/setup does)\n", program, package);
      }
    }
    if (!setup_error.empty()) return;
    if (!RunProgram(FindProgram("docker"), {"version"}).status.Success()) {
      setup_error = "no Docker Engine answers: run scripts/docker-up";
      return;
    }
    if (const char* given = ::getenv("HALVO_PACKAGE_DEB"); given && *given) {
      deb = given;
      if (!std::filesystem::is_regular_file(deb)) setup_error = "HALVO_PACKAGE_DEB names no file: " + deb;
      return;
    }
    auto r = RunProgram(kSourceDir + "/scripts/package", {kBuildDir}, std::chrono::minutes(10));
    if (!r.status.Success()) {
      setup_error = "scripts/package failed: " + Shown(r);
      return;
    }
    deb = Trimmed(r.out);
    if (!std::filesystem::is_regular_file(deb)) setup_error = "scripts/package printed no .deb: " + Shown(r);
  }

  void SetUp() override { ASSERT_TRUE(setup_error.empty()) << setup_error; }

  static std::string Field(const std::string& name) {
    return Trimmed(RunProgram(FindProgram("dpkg-deb"), {"--field", deb, name}).out);
  }

  static inline std::string deb;
  static inline std::string setup_error;
};

TEST_F(PackageLive, MetadataAndLintian) {
  EXPECT_THAT(std::filesystem::path(deb).filename().string(),
              MatchesRegex("halvo-agent_[0-9][0-9A-Za-z.+~]*_[a-z0-9]+\\.deb"));
  // Computed from the linked libraries, plus libarchive, which is loaded
  // at run time and invisible to that scan.
  const std::string depends = Field("Depends");
  EXPECT_THAT(depends, HasSubstr("libc6"));
  EXPECT_THAT(depends, HasSubstr("libssl3"));
  EXPECT_THAT(depends, HasSubstr("libarchive13"));
  EXPECT_EQ(Field("Package"), "halvo-agent");

  auto contents = RunProgram(FindProgram("dpkg-deb"), {"--contents", deb});
  ASSERT_TRUE(contents.status.Success()) << Shown(contents);
  EXPECT_THAT(contents.out, HasSubstr("-rw------- root/root"));
  EXPECT_THAT(contents.out, HasSubstr("./etc/halvo-agent/env"));
  EXPECT_THAT(contents.out, HasSubstr("./usr/bin/halvo-agent"));
  EXPECT_THAT(contents.out, HasSubstr("./lib/systemd/system/halvo-agent.service"));

  // Nothing at lintian's default level; the tags that remain by design are
  // overridden, each with its reason, in packaging/lintian-overrides.
  auto lint = RunProgram(FindProgram("lintian"), {deb}, std::chrono::minutes(5));
  EXPECT_TRUE(lint.status.Success()) << Shown(lint);
  EXPECT_EQ(lint.out, "") << Shown(lint);
}

TEST_F(PackageLive, InstallRunRestartUpgradeRemovePurge) {
  SystemdContainer box(std::filesystem::path(deb).parent_path().string());
  ASSERT_TRUE(box.Started()) << box.Error();

  // Installed: enabled, but not started, since no control plane is set.
  auto install = box.Sh("dpkg -i \"$1\"", {deb});
  ASSERT_TRUE(install.status.Success()) << Shown(install);
  EXPECT_EQ(box.Out("systemctl is-enabled halvo-agent"), "enabled");
  EXPECT_EQ(box.Out("stat -c '%a %U' /etc/halvo-agent/env"), "600 root");
  EXPECT_EQ(box.Out("stat -c '%a %U' /var/lib/halvo-agent"), "750 root");
  EXPECT_EQ(box.Out("systemctl is-active halvo-agent || true"), "inactive");
  EXPECT_FALSE(box.Sh("pgrep -x halvo-agent").status.Success()) << "the agent runs without a server url";
  // What to do about it is in the journal, which systemctl status shows.
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        return box.Out("journalctl -u halvo-agent --no-pager -o cat || true").find("/etc/halvo-agent/env") !=
               std::string::npos;
      },
      10s))
      << box.Out("systemctl status halvo-agent --no-pager || true");

  auto plane = ControlPlane::Start({});
  ASSERT_TRUE(plane) << plane.error().Message();
  auto configure =
      box.Sh("printf 'HALVO_AGENT_SERVER_URL=%s\\nHALVO_AGENT_TOKEN=%s\\n' \"$1\" \"$2\" >/etc/halvo-agent/env",
             {(*plane)->URL(), controlplane::Options{}.token});
  ASSERT_TRUE(configure.status.Success()) << Shown(configure);
  auto start = box.Sh("systemctl start halvo-agent");
  ASSERT_TRUE(start.status.Success()) << Shown(start);
  auto conn = (*plane)->NextAgent(30s);
  ASSERT_TRUE(conn) << conn.error().Message() << "\n" << box.Out("journalctl -u halvo-agent --no-pager | tail -20");

  // One version in three places: the hello, the start-up line and dpkg's
  // record of the package, each in its own form.
  const std::string version = (*conn)->Hello().info.agent_version;
  EXPECT_THAT(version, MatchesRegex("v[0-9]+\\.[0-9]+\\.[0-9]+(-[0-9A-Za-z.]+)*"));
  EXPECT_THAT(version, Not(HasSubstr("dev")));
  EXPECT_EQ(box.Out("dpkg-query -W -f='${Version}' halvo-agent"), DebianVersion(version));
  EXPECT_THAT(box.Out("journalctl -u halvo-agent --no-pager -o cat"),
              HasSubstr(R"("msg":"starting halvo agent","version":")" + version + "\""));

  auto call = [&](std::string_view method, const std::string& params) -> boost::json::value {
    auto resp = (*conn)->Call(method, json::RawJson{params}, 30s);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return nullptr;
    EXPECT_FALSE(resp->error) << method << ": " << resp->error->Text();
    if (resp->error || resp->payload.empty()) return nullptr;
    return boost::json::parse(resp->payload.text);
  };
  // The daemon's process id and start time as the agent reports them, and
  // whether that process still runs in the container.
  struct Seen {
    std::int64_t pid = 0;
    std::string state, started_at;
    bool alive = false;
  };
  auto seen = [&] {
    Seen s;
    auto inspect = call("runtime.inspect", R"({"type":"daemon","id":"loop"})");
    if (const auto* pid = inspect.is_object() ? inspect.as_object().if_contains("pid") : nullptr) {
      s.pid = pid->as_int64();
    }
    auto get = call("runtime.get", R"({"type":"daemon","id":"loop"})");
    if (get.is_object()) {
      const auto& status = get.at("descriptor").at("status").as_object();
      s.state = status.at("state").as_string();
      if (const auto* at = status.if_contains("startedAt")) s.started_at = at->as_string();
    }
    s.alive = s.pid > 0 && box.Sh(fmt::format("kill -0 {}", s.pid)).status.Success();
    return s;
  };
  auto agent_pid = [&] { return box.Out("systemctl show -p MainPID --value halvo-agent"); };

  // A loop that writes nothing: output while no agent reads it would end
  // it with SIGPIPE.
  call("runtime.create",
       R"({"spec":{"name":"loop","type":"daemon","config":{"cmd":["/bin/sh","-c","while :; do sleep 1; done"],)"
       R"("autoStart":true,"restartPolicy":"always"}}})");
  Seen before;
  // Inspect is asked before get, so the state can read running while the
  // process id came from just before the start: look until both agree.
  (void)testsupport::Eventually([&] {
    before = seen();
    return before.state == "running" && before.alive;
  });
  ASSERT_EQ(before.state, "running");
  ASSERT_TRUE(before.alive) << "daemon pid " << before.pid;

  // A restart of the service (KillMode=process) and an upgrade (postinst
  // restarts a running agent) both bring a new agent that takes the same
  // daemon process back. The upgrade comes while a self-update is on trial
  // (its marker stamped, the build it replaced kept): the package's build
  // supersedes it, and must not be taken for the trial's failure and
  // replaced by that kept build, which here would not even run.
  const struct {
    const char* what;
    const char* command;
  } restarts[] = {
      {"systemctl restart", "systemctl restart halvo-agent"},
      {"upgrade",
       "printf 'v9.9.9\\nstarted\\n' >/usr/bin/halvo-agent.pending && "
       "printf '#!/bin/sh\\nexit 1\\n' >/usr/bin/halvo-agent.previous && chmod 755 /usr/bin/halvo-agent.previous && "
       "dpkg -i \"$1\""},
  };
  for (const auto& restart : restarts) {
    SCOPED_TRACE(restart.what);
    const std::string old_agent = agent_pid();
    auto r = box.Sh(restart.command, {deb});
    ASSERT_TRUE(r.status.Success()) << Shown(r);
    EXPECT_TRUE((*conn)->WaitClosed(30s));
    conn = (*plane)->NextAgent(30s);
    ASSERT_TRUE(conn) << conn.error().Message() << "\n" << box.Out("journalctl -u halvo-agent --no-pager | tail -20");
    EXPECT_NE(agent_pid(), old_agent);
    const Seen after = seen();
    EXPECT_EQ(after.pid, before.pid);
    EXPECT_EQ(after.state, "running");
    EXPECT_EQ(after.started_at, before.started_at);
    EXPECT_TRUE(after.alive);
  }
  EXPECT_FALSE(
      box.Sh("test -e /usr/bin/halvo-agent.pending || test -e /usr/bin/halvo-agent.previous").status.Success());
  EXPECT_TRUE(box.Sh("dpkg --verify halvo-agent").status.Success()) << box.Out("dpkg --verify halvo-agent");

  // Remove stops the agent and keeps the configuration and the data.
  auto remove = box.Sh("apt-get remove -y halvo-agent");
  ASSERT_TRUE(remove.status.Success()) << Shown(remove);
  EXPECT_TRUE((*conn)->WaitClosed(30s));
  EXPECT_FALSE(box.Sh("test -e /usr/bin/halvo-agent").status.Success());
  EXPECT_FALSE(box.Sh("pgrep -x halvo-agent").status.Success());
  EXPECT_TRUE(box.Sh("test -f /var/lib/halvo-agent/daemons/loop/spec.json").status.Success());
  EXPECT_THAT(box.Out("cat /etc/halvo-agent/env"), HasSubstr("HALVO_AGENT_SERVER_URL=" + (*plane)->URL()));

  // Purge deletes both.
  auto purge = box.Sh("dpkg --purge halvo-agent");
  ASSERT_TRUE(purge.status.Success()) << Shown(purge);
  EXPECT_FALSE(box.Sh("test -e /var/lib/halvo-agent").status.Success());
  EXPECT_FALSE(box.Sh("test -e /etc/halvo-agent").status.Success());
}

// Reads data frames of a stream until the output holds text; what was read.
std::string ReadUntil(AgentConn& conn, const std::string& stream, const std::string& text, Duration timeout = 20s) {
  std::string out;
  const auto deadline = Clock::now() + timeout;
  while (out.find(text) == std::string::npos && Clock::now() < deadline) {
    auto frame = conn.NextFrame(stream, deadline - Clock::now());
    if (!frame) break;
    out += frame->data.data;
  }
  return out;
}

// The counter daemon's log: one number per line, the number last.
struct CounterGaps {
  std::int64_t missing = 0;   // numbers skipped
  std::int64_t restarts = 0;  // lines where the count went back (a new run)
};
CounterGaps Gaps(const std::string& log, std::int64_t first = 1) {
  CounterGaps g;
  std::istringstream lines(log);
  std::int64_t expected = first;
  for (std::string line; std::getline(lines, line);) {
    const std::int64_t n = std::stoll(line.substr(line.rfind(' ') + 1));
    if (n > expected) g.missing += n - expected;
    if (n < expected) ++g.restarts;
    expected = n + 1;
  }
  return g;
}
std::int64_t LastNumber(const std::string& log) {
  const auto end = log.find_last_not_of('\n');
  if (end == std::string::npos) return 0;
  return std::stoll(log.substr(log.rfind(' ', end) + 1, end - log.rfind(' ', end)));
}

// Every kind of agent restart under systemd (a crash, a restart of the
// unit, a self-update, the watchdog) leaves a supervised daemon running
// with all of its output in its log, and a named terminal session open
// with its earlier output replayed; the descriptor store holds exactly the
// descriptors of what runs.
TEST_F(PackageLive, RestartsAndSelfUpdateLoseNothing) {
  const std::string next_exe = kBuildDir + "/tests/halvo-agent-next";
  ASSERT_TRUE(std::filesystem::exists(next_exe)) << next_exe << " is missing: build halvo-agent-next";
  SystemdContainer box(std::filesystem::path(deb).parent_path().string());
  ASSERT_TRUE(box.Started()) << box.Error();
  auto install = box.Sh("dpkg -i \"$1\"", {deb});
  ASSERT_TRUE(install.status.Success()) << Shown(install);

  const std::string next = testsupport::ReadFile(next_exe);
  const std::string crashing_exe = kBuildDir + "/tests/halvo-agent-crashing";
  ASSERT_TRUE(std::filesystem::exists(crashing_exe)) << crashing_exe << " is missing: build halvo-agent-crashing";
  const std::string crashing = testsupport::ReadFile(crashing_exe);
  const std::string junk = "no program at all\n";
  auto files = testsupport::HttpServer::Start([&](const testsupport::HttpServerRequest& req) {
    testsupport::HttpServerReply r;
    r.body = req.target == "/next" ? next : req.target == "/crashing" ? crashing : junk;
    return r;
  });
  ASSERT_TRUE(files) << files.error().Message();
  auto plane = ControlPlane::Start({});
  ASSERT_TRUE(plane) << plane.error().Message();
  // The URL in the status line is shown without its credentials.
  const std::string url = (*plane)->URL();
  const std::string url_with_user = std::string(url).insert(url.find("://") + 3, "ops:secret@");
  auto configure = box.Sh(
      "printf 'HALVO_AGENT_SERVER_URL=%s\\nHALVO_AGENT_TOKEN=%s\\nHALVO_AGENT_SHELL=/bin/sh\\n' \"$1\" \"$2\" "
      ">/etc/halvo-agent/env && systemctl start halvo-agent",
      {url_with_user, controlplane::Options{}.token});
  ASSERT_TRUE(configure.status.Success()) << Shown(configure);
  auto journal = [&] { return box.Out("journalctl -u halvo-agent --no-pager | tail -30"); };
  auto conn = (*plane)->NextAgent(30s);
  ASSERT_TRUE(conn) << conn.error().Message() << "\n" << journal();

  auto call = [&](std::string_view method, const std::string& params) -> boost::json::value {
    auto resp = (*conn)->Call(method, json::RawJson{params}, 30s);
    EXPECT_TRUE(resp) << method << ": " << resp.error().Message();
    if (!resp) return nullptr;
    EXPECT_FALSE(resp->error) << method << ": " << resp->error->Text();
    if (resp->error || resp->payload.empty()) return nullptr;
    return boost::json::parse(resp->payload.text);
  };
  auto show = [&](const std::string& property) {
    return box.Out(fmt::format("systemctl show -p {} --value halvo-agent", property));
  };
  auto daemon_pid = [&](const std::string& name) -> std::int64_t {
    auto inspect = call("runtime.inspect", fmt::format(R"({{"type":"daemon","id":"{}"}})", name));
    const auto* pid = inspect.is_object() ? inspect.as_object().if_contains("pid") : nullptr;
    return pid ? pid->as_int64() : 0;
  };

  // What systemctl status shows: the control plane without its credentials.
  const std::string shown_url = url;
  EXPECT_TRUE(testsupport::Eventually([&] { return show("StatusText") == "connected to " + shown_url; }))
      << show("StatusText");
  EXPECT_THAT(box.Sh("systemctl status halvo-agent").out, HasSubstr("Status: \"connected to " + shown_url + "\""));
  EXPECT_THAT(box.Sh("systemctl status halvo-agent").out, Not(HasSubstr("secret")));
  EXPECT_THAT(show("StatusText"), Not(HasSubstr("ops")));
  EXPECT_EQ(show("NFileDescriptorStore"), "0");

  call("runtime.create",
       R"({"spec":{"name":"count","type":"daemon","config":{"cmd":["/bin/sh","-c",)"
       R"("i=0; while :; do i=$((i+1)); echo $i; sleep 0.01; done"],"autoStart":true,"restartPolicy":"always"}}})");
  ASSERT_TRUE(testsupport::Eventually([&] { return daemon_pid("count") > 0; }));
  const std::int64_t counter = daemon_pid("count");

  const std::string term_params = R"({"target":"host","cols":80,"rows":24,"sessionId":"ops"})";
  auto term = (*conn)->OpenStream("terminal.open", json::RawJson{term_params});
  ASSERT_TRUE(term) << term.error().Message();
  ASSERT_TRUE(
      (*conn)->SendData(*term, "j=0; while [ $j -lt 5 ]; do j=$((j+1)); echo tick$j.; done; echo typed-$((6*7))\n"));
  EXPECT_THAT(ReadUntil(**conn, *term, "typed-42"), HasSubstr("tick5."));
  // Three for the daemon's pipes, two for the session.
  EXPECT_TRUE(testsupport::Eventually([&] { return show("NFileDescriptorStore") == "5"; }))
      << show("NFileDescriptorStore");
  // A session's kept output is saved a second after it came at the latest:
  // a crash before that loses it from the replay (not from the terminal).
  std::this_thread::sleep_for(1500ms);

  const struct {
    const char* what;
    std::string command;
    bool same_pid;
  } restarts[] = {
      // Only the agent: "systemctl kill" signals every process of the unit
      // by default, the daemons too.
      {"crash", "systemctl kill --kill-who=main -s KILL halvo-agent", false},
      {"systemctl restart", "systemctl restart halvo-agent", false},
      {"self-update", "", true},
  };
  int typed = 0;
  for (const auto& restart : restarts) {
    SCOPED_TRACE(restart.what);
    const std::string old_agent = show("MainPID");
    if (restart.command.empty()) {
      auto resp = (*conn)->Call(
          "agent.update",
          json::RawJson{fmt::format(R"({{"url":"{}/next","sha256":"{}","version":"v99.0.0-next","restart":true}})",
                                    (*files)->URL(), testsupport::Sha256Hex(next))},
          60s);
      ASSERT_TRUE(resp) << resp.error().Message();
      ASSERT_FALSE(resp->error) << resp->error->Text() << "\n" << journal();
      EXPECT_THAT(resp->payload.text, HasSubstr(R"("restarting":true)"));
    } else {
      auto r = box.Sh(restart.command);
      ASSERT_TRUE(r.status.Success()) << Shown(r);
    }
    EXPECT_TRUE((*conn)->WaitClosed(30s));
    conn = (*plane)->NextAgent(30s);
    ASSERT_TRUE(conn) << conn.error().Message() << "\n" << journal();
    EXPECT_EQ(show("MainPID") == old_agent, restart.same_pid) << old_agent;
    if (restart.same_pid) {
      EXPECT_EQ((*conn)->Hello().info.agent_version, "v99.0.0-next");
    }
    EXPECT_EQ(daemon_pid("count"), counter);
    EXPECT_EQ(show("NFileDescriptorStore"), "5");

    // The session is still there: its earlier output comes first, then it
    // answers to typing.
    auto again = (*conn)->OpenStream("terminal.open", json::RawJson{term_params});
    ASSERT_TRUE(again) << again.error().Message();
    ++typed;
    ASSERT_TRUE((*conn)->SendData(*again, fmt::format("echo again-{}-$((2*3))\n", typed)));
    const std::string out = ReadUntil(**conn, *again, fmt::format("again-{}-6", typed));
    EXPECT_THAT(out, HasSubstr("tick5.")) << "no replay of the earlier output";
    EXPECT_THAT(out, HasSubstr(fmt::format("again-{}-6", typed))) << "typing has no effect";
  }

  // The daemon's log file holds every number it printed, in order.
  std::this_thread::sleep_for(500ms);
  const std::string log = box.Out("cat /var/lib/halvo-agent/daemons/count/daemon.log");
  EXPECT_GT(LastNumber(log), 300);
  const auto gaps = Gaps(log);
  EXPECT_EQ(gaps.missing, 0);
  EXPECT_EQ(gaps.restarts, 0);

  // A hundred runs of another daemon leave nothing behind in the store.
  call("runtime.create", R"({"spec":{"name":"blip","type":"daemon","config":{"cmd":["sleep","60"]}}})");
  for (int i = 0; i < 100; ++i) {
    call("runtime.action", R"({"type":"daemon","id":"blip","action":"start"})");
    call("runtime.action", R"({"type":"daemon","id":"blip","action":"kill","signal":"SIGKILL"})");
  }
  EXPECT_EQ(show("NFileDescriptorStore"), "5");

  // A download that cannot be executed is refused; the agent stays.
  {
    const std::string old_agent = show("MainPID");
    auto resp = (*conn)->Call("agent.update",
                              json::RawJson{fmt::format(R"({{"url":"{}/junk","sha256":"{}","restart":true}})",
                                                        (*files)->URL(), testsupport::Sha256Hex(junk))},
                              60s);
    ASSERT_TRUE(resp) << resp.error().Message();
    ASSERT_TRUE(resp->error);
    EXPECT_THAT(resp->error->message, HasSubstr("new executable cannot be run"));
    EXPECT_TRUE(call("ping", "{}").is_object());
    EXPECT_EQ(show("MainPID"), old_agent);
    EXPECT_THAT(journal(), HasSubstr("new executable cannot be run"));
    EXPECT_FALSE((*conn)->Closed());
  }

  // A build that passes its self-test but crashes once started is rolled
  // back by the start systemd makes after the crash: the build before it
  // serves again, the daemon untouched.
  {
    const std::string old_agent = show("MainPID");
    auto resp =
        (*conn)->Call("agent.update",
                      json::RawJson{fmt::format(
                          R"({{"url":"{}/crashing","sha256":"{}","version":"v99.0.0-crashing","restart":true}})",
                          (*files)->URL(), testsupport::Sha256Hex(crashing))},
                      60s);
    ASSERT_TRUE(resp) << resp.error().Message();
    ASSERT_FALSE(resp->error) << resp->error->Text() << "\n" << journal();
    EXPECT_TRUE((*conn)->WaitClosed(30s));
    conn = (*plane)->NextAgent(60s);
    ASSERT_TRUE(conn) << conn.error().Message() << "\n" << journal();
    EXPECT_EQ((*conn)->Hello().info.agent_version, "v99.0.0-next");
    EXPECT_NE(show("MainPID"), old_agent);
    EXPECT_EQ(box.Out("journalctl -u halvo-agent --no-pager | grep -c 'the update to v99.0.0-crashing ended "
                      "before it connected'"),
              "1");
    EXPECT_EQ(box.Out("sha256sum /usr/bin/halvo-agent | cut -d' ' -f1"), testsupport::Sha256Hex(next));
    EXPECT_EQ(box.Out("ls /usr/bin | grep -c '^halvo-agent'"), "1");
    EXPECT_EQ(daemon_pid("count"), counter);
  }

  // A stopped agent misses its watchdog keep-alives and is restarted.
  {
    const std::string old_agent = show("MainPID");
    const auto stopped_at = Clock::now();
    ASSERT_TRUE(box.Sh("kill -STOP " + old_agent).status.Success());
    conn = (*plane)->NextAgent(120s);
    ASSERT_TRUE(conn) << conn.error().Message() << "\n" << journal();
    EXPECT_LT(Clock::now() - stopped_at, 90s);
    EXPECT_NE(show("MainPID"), old_agent);
    EXPECT_EQ(daemon_pid("count"), counter);
  }

  // A stop, a while without an agent, then a start. From systemd 254 on the
  // package's drop-in keeps the store across the stop: the daemon writes on
  // into its pipe, and the next agent copies on without a gap and takes the
  // session back. Before 254 the store ends with the stop: the daemon dies
  // of SIGPIPE at its next line (and starts anew, being autostart), and the
  // session ends.
  const std::string systemd = box.Out("systemctl --version | awk 'NR == 1 { print $2 }'");
  const bool preserved = std::stoi(systemd) >= 254;
  SCOPED_TRACE("systemd " + systemd);
  EXPECT_EQ(box.Sh("test -f /lib/systemd/system/halvo-agent.service.d/fd-store-preserve.conf").status.Success(),
            preserved);
  const std::string log_at_stop = box.Out("cat /var/lib/halvo-agent/daemons/count/daemon.log");
  const std::int64_t before_stop = LastNumber(log_at_stop);
  ASSERT_TRUE(box.Sh("systemctl stop halvo-agent").status.Success());
  EXPECT_TRUE((*conn)->WaitClosed(30s));
  EXPECT_EQ(show("NFileDescriptorStore"), preserved ? "5" : "0");
  // Long enough for the daemon to print about a hundred lines meanwhile.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(box.Sh("systemctl start halvo-agent").status.Success());
  conn = (*plane)->NextAgent(30s);
  ASSERT_TRUE(conn) << conn.error().Message() << "\n" << journal();
  EXPECT_EQ(daemon_pid("count") == counter, preserved) << counter;
  // The counter's lines after the start: none missing with the store kept;
  // without it the old run ended at the stop and a new one counts from 1.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        const std::string log = box.Out("cat /var/lib/halvo-agent/daemons/count/daemon.log");
        return preserved ? LastNumber(log) > before_stop + 200 : Gaps(log).restarts >= 1 && LastNumber(log) >= 50;
      },
      60s));
  // From the last line before the stop on.
  const std::string log_after = box.Out("cat /var/lib/halvo-agent/daemons/count/daemon.log");
  const auto seen = Gaps(log_after.substr(log_at_stop.rfind('\n', log_at_stop.size() - 1) + 1), before_stop);
  std::cout << "systemd " << systemd << ": after stop and start, " << seen.missing << " lines missing, "
            << seen.restarts << " restarts of the counter\n";
  EXPECT_EQ(seen.missing, 0);
  EXPECT_EQ(seen.restarts, preserved ? 0 : 1);
  auto again = (*conn)->OpenStream("terminal.open", json::RawJson{term_params});
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_TRUE((*conn)->SendData(*again, "echo after-stop-$((3*3))\n"));
  const std::string out = ReadUntil(**conn, *again, "after-stop-9");
  EXPECT_EQ(out.find("tick5.") != std::string::npos, preserved) << out;
}

}  // namespace
}  // namespace halvo::packaging
