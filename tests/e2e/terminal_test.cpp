// A terminal session through the real agent executable survives the control
// plane dropping the connection in the middle of the shell's output.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

// Reads data frames of a stream until the output holds text.
std::string ReadUntil(AgentConn& conn, const std::string& stream, std::string out, const std::string& text) {
  while (out.find(text) == std::string::npos) {
    auto frame = conn.NextFrame(stream, 10s);
    if (!frame) {
      ADD_FAILURE() << "no " << text << " in: " << out << " (" << frame.error().Message() << ")";
      return out;
    }
    out += frame->data.data;
  }
  return out;
}

TEST(TerminalSession, SurvivesADroppedConnection) {
  TempDir dir;
  auto plane = ControlPlane::Start({});
  ASSERT_TRUE(plane) << plane.error().Message();
  auto agent = AgentProcess::Start(dir.Path(), (*plane)->URL(),
                                   {"HALVO_AGENT_SHELL=/bin/sh", "PATH=/usr/bin:/bin", "HOME=/tmp"});
  ASSERT_TRUE(agent) << agent.error().Message();
  auto conn = (*plane)->NextAgent(10s);
  ASSERT_TRUE(conn) << conn.error().Message();

  const json::RawJson params{R"({"target":"host","cols":80,"rows":24,"sessionId":"ops"})"};
  auto stream = (*conn)->OpenStream("terminal.open", params);
  ASSERT_TRUE(stream) << stream.error().Message();
  // Numbered lines, one every 5 ms, for a few seconds.
  ASSERT_TRUE((*conn)->SendData(
      *stream, "stty -echo; i=0; while [ $i -lt 800 ]; do echo n$i.; i=$((i+1)); sleep 0.005; done\n"));
  ReadUntil(**conn, *stream, "", "n20.");
  (*conn)->Close();

  // The agent dials again after a second; the session is still there.
  auto again = (*plane)->NextAgent(15s);
  ASSERT_TRUE(again) << again.error().Message() << "\n" << agent->Dump();
  auto resumed = (*again)->OpenStream("terminal.open", params);
  ASSERT_TRUE(resumed) << resumed.error().Message();
  const std::string out = ReadUntil(**again, *resumed, "", "n799.");

  // Everything the loop printed arrives, once, in order: what was printed
  // while no one was connected came first, as the replay.
  std::size_t at = 0;
  for (int i = 0; i < 800; ++i) {
    const std::string line = fmt::format("n{}.\r\n", i);
    const auto found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "line " << i << " is missing";
    at = found + line.size();
  }
  EXPECT_EQ(out.find("n0.\r\n", out.find("n0.\r\n") + 1), std::string::npos) << "the replay was sent twice";
}

// A person at a terminal: `halvo-devplane term` on a pseudo-terminal, the
// devplane and the agent behind it.
TEST(DevplaneTerm, GivesAShellOnTheHost) {
  TempDir dir;
  auto plane = Devplane::Start();
  ASSERT_TRUE(plane) << plane.error().Message();
  auto agent = AgentProcess::Start(dir.Path(), plane->agents_url,
                                   {"HALVO_AGENT_SHELL=/bin/sh", "PATH=/usr/bin:/bin", "HOME=/tmp"});
  ASSERT_TRUE(agent) << agent.error().Message();
  ASSERT_TRUE(agent->WaitLog("connected to control plane", 10s)) << agent->Dump();

  auto term =
      terminal::StartOnPty(plane->executable, {plane->executable, "term", "--api", plane->api}, {"TERM=dumb"}, 100, 30);
  ASSERT_TRUE(term) << term.error().Message();
  auto io = FdStream::Open(std::move(term->master));
  ASSERT_TRUE(io) << io.error().Message();
  std::string out;
  auto read_until = [&](const std::string& text) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    char buf[4096];
    while (out.find(text) == std::string::npos) {
      auto n = (*io)->Read(ctx, buf);
      if (!n) return false;
      out.append(buf, *n);
    }
    return true;
  };
  // Raw mode: a carriage return is what the Enter key sends.
  ASSERT_TRUE((*io)->WriteAll(Context::Background(), "stty size; echo \"he\"\"llo\"\r"));
  EXPECT_TRUE(read_until("hello")) << out;
  EXPECT_NE(out.find("30 100"), std::string::npos) << "the local size did not reach the shell: " << out;
  ASSERT_TRUE((*io)->WriteAll(Context::Background(), "exit\r"));
  auto status = term->process.Wait(Context::Background());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success()) << status->String() << "\n" << out;
}

}  // namespace
}  // namespace halvo::e2e
