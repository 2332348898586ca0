#include "platform/config.h"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.h"

namespace halvo::config {
namespace {

using Env = std::map<std::string, std::string>;

// Keeps absent and empty apart: a missing name yields nullopt, a present one its text, even if
// that is "". The lambda refers to env without copying it, and callers pass temporaries, so the
// lookup is valid only during this call.
Result<Agent> FromTable(const Env& env) {
  return AgentFromLookup([&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

constexpr const char* kURL = "HALVO_AGENT_SERVER_URL";
constexpr const char* kLevel = "HALVO_AGENT_LOG_LEVEL";
constexpr const char* kInterval = "HALVO_AGENT_HEARTBEAT_INTERVAL";

TEST(AgentFromLookup, DefaultsApplyToAbsentVariables) {
  auto cfg = FromTable({{kURL, "wss://cp.example.com"}});
  // The checks below dereference cfg, so a failed result has to end the test here.
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(cfg->server_url, "wss://cp.example.com");
  EXPECT_EQ(cfg->token, "");
  EXPECT_EQ(cfg->heartbeat_interval, std::chrono::seconds(30));
  EXPECT_EQ(cfg->data_dir, "/var/lib/halvo-agent");
  EXPECT_EQ(cfg->log.level, "info");
  EXPECT_EQ(cfg->log.format, "json");
}

TEST(AgentFromLookup, PresentValuesAreUsedUnchanged) {
  // The token has blanks at both ends and in the middle to show that nothing is trimmed. "1m30s"
  // is 60 + 30 = 90 seconds.
  auto cfg = FromTable({{kURL, "https://cp.example.com/base"},
                        {"HALVO_AGENT_TOKEN", " tok en "},
                        {kInterval, "1m30s"},
                        {"HALVO_AGENT_DATA_DIR", "/srv/halvo"},
                        {kLevel, "debug"},
                        {"HALVO_AGENT_LOG_FORMAT", "text"}});
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(cfg->token, " tok en ");
  EXPECT_EQ(cfg->heartbeat_interval, std::chrono::seconds(90));
  EXPECT_EQ(cfg->data_dir, "/srv/halvo");
  EXPECT_EQ(cfg->log.level, "debug");
  EXPECT_EQ(cfg->log.format, "text");
}

struct FailureCase {
  const char* name;
  Env env;
  std::string want;
};

TEST(AgentFromLookup, RejectsWithTheFirstProblem) {
  // The interval cases hold well-formed durations that parse and are then refused by validation:
  // 999ms misses the 1s minimum by one millisecond, and -5s shows that the sign counts. The cases
  // that test the level, format or interval carry a valid URL, because a bad URL would be reported
  // instead.
  const std::vector<FailureCase> cases = {
      {"no variables", {}, "agent server url must not be empty (HALVO_AGENT_SERVER_URL)"},
      {"empty url", {{kURL, ""}}, "agent server url must not be empty (HALVO_AGENT_SERVER_URL)"},
      {"upper-case level",
       {{kURL, "ws://h"}, {kLevel, "INFO"}},
       R"(log level "INFO": must be debug, info, warn or error)"},
      // Present but empty is not absent: the default does not step in.
      {"empty level", {{kURL, "ws://h"}, {kLevel, ""}}, R"(log level "": must be debug, info, warn or error)"},
      {"bad format",
       {{kURL, "ws://h"}, {"HALVO_AGENT_LOG_FORMAT", "xml"}},
       R"(log format "xml": must be json or text)"},
      {"interval below 1s", {{kURL, "ws://h"}, {kInterval, "999ms"}}, "heartbeat interval must be at least 1s"},
      {"negative interval", {{kURL, "ws://h"}, {kInterval, "-5s"}}, "heartbeat interval must be at least 1s"},
      {"ftp scheme",
       {{kURL, "ftp://files.example.com/x"}},
       R"(agent server url "ftp://files.example.com/x": scheme must be http(s) or ws(s))"},
      {"no scheme",
       {{kURL, "cp.example.com"}},
       R"(agent server url "cp.example.com": scheme must be http(s) or ws(s))"},
      // The URL is wrong but the level is too: the URL is checked first.
      {"url before level",
       {{kURL, "ftp://h"}, {kLevel, "loud"}},
       R"(agent server url "ftp://h": scheme must be http(s) or ws(s))"},
  };
  for (const auto& c : cases) {
    auto cfg = FromTable(c.env);
    EXPECT_THAT(cfg, IsError(c.want)) << c.name;
  }
}

TEST(AgentFromLookup, UnparsableIntervalIsReportedAloneWithTheFullVariableName) {
  // The empty URL would fail validation, but validation does not run once a
  // value failed to parse.
  auto cfg = FromTable({{kURL, ""}, {kInterval, "soon"}});
  // A parse failure names the environment variable, whereas the range check says "heartbeat
  // interval".
  EXPECT_THAT(cfg, IsError(R"(HALVO_AGENT_HEARTBEAT_INTERVAL: time: invalid duration "soon")"));
}

TEST(AgentFromLookup, AcceptsTheBoundariesThatValidationAllows) {
  struct Case {
    const char* url;
    const char* interval;
  };
  // "1s" and "1000ms" both sit exactly on the minimum, the counterpart of the rejected 999ms.
  // Between them the rows cover the four accepted schemes: ws, wss, http and https.
  const Case cases[] = {
      {"ws://127.0.0.1:8080", "1s"},
      {"HTTPS://CP.EXAMPLE.COM", "30s"},  // the scheme's letter case does not matter
      {"wss://cp.example.com/api", "1h"},
      {"http://localhost", "1000ms"},
  };
  for (const auto& c : cases) {
    auto cfg = FromTable({{kURL, c.url}, {kInterval, c.interval}});
    EXPECT_THAT(cfg, IsOk()) << c.url << " " << c.interval;
  }
}

TEST(AgentFromLookup, UnparsableURLIsWrapped) {
  // The blank in the host makes the URL itself unparsable, which gives a different message from a
  // well-formed URL with the wrong scheme. The parser's own reason follows the prefix and is left
  // open.
  auto cfg = FromTable({{kURL, "http://exa mple.com"}});
  EXPECT_THAT(cfg, IsError(::testing::StartsWith(R"(agent server url: parse "http://exa mple.com": )")));
}

TEST(AgentFromLookup, TokenNeverAppearsInErrors) {
  const std::string token = "s3cr3t-token-value";
  // These tables must all fail, since only a failure has a text to search. They do so for
  // different reasons: no URL, a wrong scheme, an unparsable interval and an unknown level, so
  // several error paths are covered with a token present.
  const Env envs[] = {
      {{"HALVO_AGENT_TOKEN", token}},
      {{"HALVO_AGENT_TOKEN", token}, {kURL, "ftp://h"}},
      {{"HALVO_AGENT_TOKEN", token}, {kInterval, "x"}},
      {{"HALVO_AGENT_TOKEN", token}, {kURL, "ws://h"}, {kLevel, "LOUD"}},
  };
  for (const auto& env : envs) {
    auto cfg = FromTable(env);
    EXPECT_THAT(cfg, IsError(::testing::Not(::testing::HasSubstr(token))));
  }
}

TEST(AgentFromLookup, LocalPolicyListsAreReadAndChecked) {
  struct Case {
    const char* name;
    Env env;
    std::vector<std::string> deny;
    std::vector<std::string> roots;
    const char* err;  // nullptr: valid
  };
  const Case cases[] = {
      {"nothing set", {}, {}, {}, nullptr},
      {"empty values", {{"HALVO_AGENT_DENY", ""}, {"HALVO_AGENT_FILE_ROOTS", ""}}, {}, {}, nullptr},
      {"families, blanks and repeats",
       {{"HALVO_AGENT_DENY", " terminals, exec,,files.write,terminals,create,plugin:backup "}},
       {"terminals", "exec", "files.write", "create", "plugin:backup"},
       {},
       nullptr},
      {"roots, trailing slashes and empty entries",
       {{"HALVO_AGENT_FILE_ROOTS", "/srv/:/var/log::/"}},
       {},
       {"/srv", "/var/log", "/"},
       nullptr},
      {"an unknown family",
       {{"HALVO_AGENT_DENY", "terminals,shell"}},
       {},
       {},
       R"(deny "shell": must be terminals, console, exec, create, files, files.write, update or plugin:<runtime type> )"
       "(HALVO_AGENT_DENY)"},
      {"a plugin without its type", {{"HALVO_AGENT_DENY", "plugin:"}}, {}, {}, R"(deny "plugin:": must be )"},
      {"a family in capitals", {{"HALVO_AGENT_DENY", "Terminals"}}, {}, {}, R"(deny "Terminals": must be )"},
      {"a relative root",
       {{"HALVO_AGENT_FILE_ROOTS", "/srv:data"}},
       {},
       {},
       R"(file root "data": must be an absolute path (HALVO_AGENT_FILE_ROOTS))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = c.env;
    env[kURL] = "wss://cp.example.com";
    auto cfg = FromTable(env);
    if (c.err) {
      EXPECT_THAT(cfg, IsError(::testing::StartsWith(c.err)));
      continue;
    }
    ASSERT_THAT(cfg, IsOk());
    EXPECT_EQ(cfg->policy.deny, c.deny);
    EXPECT_EQ(cfg->policy.file_roots, c.roots);
  }
}

}  // namespace
}  // namespace halvo::config
