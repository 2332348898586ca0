#include "agent/outbound_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvo::agent {
namespace {

protocol::Envelope DataFrame(std::string id, std::string data) {
  protocol::Envelope env;
  env.type = protocol::kTypeStream;
  env.id = std::move(id);
  env.op = protocol::kOpData;
  env.data.data = std::move(data);
  return env;
}

TEST(OutboundRun, HandsOutEachEnvelopesOwnTextInOrder) {
  const std::vector<protocol::Envelope> envs = {DataFrame("a", ""), DataFrame("bb", "x"),
                                                DataFrame("c", std::string(5000, 'y'))};
  OutboundRun run;
  for (const auto& env : envs) run.Append(env);
  for (const auto& env : envs) {
    std::string out;
    ASSERT_TRUE(run.TakeNext(out));
    EXPECT_EQ(out, protocol::EncodeEnvelope(env));
  }
  std::string out;
  EXPECT_FALSE(run.TakeNext(out));
  EXPECT_TRUE(run.Done());
}

TEST(OutboundRun, ARunOfOneIsTakenWholeOrAppendedToWhatTheWriterHolds) {
  for (const std::string held : {"", "held"}) {
    OutboundRun run("text");
    std::string out = held;
    ASSERT_TRUE(run.TakeNext(out));
    EXPECT_EQ(out, held + "text");
    EXPECT_FALSE(run.TakeNext(out));
  }
}

}  // namespace
}  // namespace halvo::agent
