// Named terminal sessions found and ended: "terminal.sessions" lists what
// the agent holds, "terminal.close" ends one with its shell, and
// `halvo-devplane term --list` / `--close` put both in a person's hands.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "controlplane/controlplane.h"
#include "e2e/devplane.h"
#include "e2e/harness.h"
#include "platform/fd.h"
#include "terminal/pty.h"

namespace halvo::e2e {
namespace {

using namespace std::chrono_literals;
using controlplane::AgentConn;
using controlplane::ControlPlane;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Reads a stream's output until it holds text.
bool ReadUntil(AgentConn& conn, const std::string& stream, const std::string& text) {
  std::string out;
  while (out.find(text) == std::string::npos) {
    auto frame = conn.NextFrame(stream, 10s);
    if (!frame || frame->op != protocol::kOpData) return false;
    out += frame->data.data;
  }
  return true;
}

boost::json::array Sessions(AgentConn& conn) {
  auto resp = conn.Call("terminal.sessions", {}, 10s);
  EXPECT_TRUE(resp) << resp.error().Message();
  if (!resp || resp->error) return {};
  return boost::json::parse(resp->payload.text).at("sessions").as_array();
}

const boost::json::object* Find(const boost::json::array& sessions, std::string_view id) {
  for (const auto& s : sessions) {
    if (s.at("id").as_string() == id) return &s.as_object();
  }
  return nullptr;
}

TEST(NamedTerminalSessions, AreListedAndClosedWithTheirShells) {
  TempDir dir;
  auto plane = ControlPlane::Start({});
  ASSERT_TRUE(plane) << plane.error().Message();
  auto agent = AgentProcess::Start(dir.Path(), (*plane)->URL(),
                                   {"HALVO_AGENT_SHELL=/bin/sh", "PATH=/usr/bin:/bin", "HOME=/tmp"});
  ASSERT_TRUE(agent) << agent.error().Message();
  auto conn = (*plane)->NextAgent(10s);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_THAT((*conn)->Hello().features, Contains("terminal.sessions"));

  // "left" is detached after printing its shell's pid; "kept" stays attached.
  auto left = (*conn)->OpenStream("terminal.open",
                                  json::RawJson{R"({"target":"host","cols":80,"rows":24,"sessionId":"left"})"});
  ASSERT_TRUE(left) << left.error().Message();
  ASSERT_TRUE((*conn)->SendData(*left, "echo pid=$$.\n"));
  // The echoed command holds "$$", the answer the number.
  const std::regex answer(R"(pid=([0-9]+)\.)");
  std::string out;
  std::smatch m;
  while (!std::regex_search(out, m, answer)) {
    auto frame = (*conn)->NextFrame(*left, 10s);
    ASSERT_TRUE(frame && frame->op == protocol::kOpData) << out;
    out += frame->data.data;
  }
  const pid_t shell = std::stoi(m[1].str());
  ASSERT_GT(shell, 0) << out;
  ASSERT_TRUE((*conn)->CloseStream(*left));
  auto kept = (*conn)->OpenStream("terminal.open",
                                  json::RawJson{R"({"target":"host","cols":80,"rows":24,"sessionId":"kept"})"});
  ASSERT_TRUE(kept) << kept.error().Message();
  ASSERT_TRUE((*conn)->SendData(*kept, "echo ready\n"));
  ASSERT_TRUE(ReadUntil(**conn, *kept, "ready"));

  boost::json::array listed;
  ASSERT_TRUE(Eventually(
      [&] {
        listed = Sessions(**conn);
        const auto* l = Find(listed, "left");
        return l != nullptr && !l->at("attached").as_bool();
      },
      10s))
      << boost::json::serialize(listed);
  const auto* l = Find(listed, "left");
  EXPECT_EQ(l->at("target").as_string(), "host");
  EXPECT_TRUE(l->contains("started"));
  EXPECT_TRUE(l->contains("lastOutput")) << "the shell printed";
  const auto* k = Find(listed, "kept");
  ASSERT_NE(k, nullptr) << boost::json::serialize(listed);
  EXPECT_TRUE(k->at("attached").as_bool());

  // Closing ends the session and its shell; the attached one stays.
  auto closed = (*conn)->Call("terminal.close", json::RawJson{R"({"id":"left"})"}, 10s);
  ASSERT_TRUE(closed) << closed.error().Message();
  EXPECT_FALSE(closed->error) << closed->error->Text();
  EXPECT_TRUE(Eventually([&] { return ::kill(shell, 0) != 0; }, 10s)) << "the shell of a closed session lives on";
  listed = Sessions(**conn);
  EXPECT_EQ(Find(listed, "left"), nullptr) << boost::json::serialize(listed);
  EXPECT_NE(Find(listed, "kept"), nullptr);

  auto unknown = (*conn)->Call("terminal.close", json::RawJson{R"({"id":"left"})"}, 10s);
  ASSERT_TRUE(unknown && unknown->error);
  EXPECT_EQ(unknown->error->code, "not_found");
  EXPECT_EQ(unknown->error->message, R"(terminal session "left" not found)");
  ASSERT_TRUE((*conn)->Call("terminal.close", json::RawJson{R"({"id":"kept"})"}, 10s));
}

TEST(DevplaneTerm, ListsAndClosesNamedSessions) {
  TempDir dir;
  auto plane = Devplane::Start();
  ASSERT_TRUE(plane) << plane.error().Message();
  auto agent = AgentProcess::Start(dir.Path(), plane->agents_url,
                                   {"HALVO_AGENT_SHELL=/bin/sh", "PATH=/usr/bin:/bin", "HOME=/tmp"});
  ASSERT_TRUE(agent) << agent.error().Message();
  ASSERT_TRUE(agent->WaitLog("connected to control plane", 10s)) << agent->Dump();

  // A person opens "ops" and leaves it with Ctrl-].
  auto term = terminal::StartOnPty(
      plane->executable, {plane->executable, "term", "--api", plane->api, "--session", "ops"}, {"TERM=dumb"}, 100, 30);
  ASSERT_TRUE(term) << term.error().Message();
  auto io = FdStream::Open(std::move(term->master));
  ASSERT_TRUE(io) << io.error().Message();
  std::string out;
  ASSERT_TRUE((*io)->WriteAll(Context::Background(), "echo he\"\"llo\r"));
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    char buf[4096];
    while (out.find("hello") == std::string::npos) {
      auto n = (*io)->Read(ctx, buf);
      ASSERT_TRUE(n) << out;
      out.append(buf, *n);
    }
  }
  ASSERT_TRUE((*io)->WriteAll(Context::Background(), "\x1d"));
  auto left = term->process.Wait(Context::Background());
  ASSERT_TRUE(left && left->Success());

  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"term", "--api", plane->api});
    auto r = testsupport::RunChild(plane->executable, args, {}, 10s);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->out + r->err : std::string();
  };
  std::string listing;
  ASSERT_TRUE(Eventually(
      [&] {
        listing = run({"--list"});
        return listing.find("ops") != std::string::npos && listing.find(" no ") != std::string::npos;
      },
      10s))
      << listing;
  EXPECT_THAT(listing, HasSubstr("SESSION"));
  EXPECT_THAT(listing, HasSubstr("host"));
  EXPECT_THAT(run({"--close", "ops"}), HasSubstr("closed session ops"));
  EXPECT_THAT(run({"--list"}), Not(HasSubstr("ops")));
  EXPECT_THAT(run({"--close", "ops"}), HasSubstr("not found"));
}

}  // namespace
}  // namespace halvo::e2e
